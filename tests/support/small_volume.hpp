// A tmpfs of a few pages mounted over a folder for a test's life: a real file system that fills
// up, so writes fail with "No space left on device" as on a full disk. Mounting needs the right
// to mount; without it the test skips itself, and fails under CI (SKIP_WITHOUT_VOLUME).
#pragma once

#include "support/skip.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace test {

class SmallVolume {
public:
    // Creates `at` when missing and mounts a tmpfs of `bytes` (rounded up to pages) over it.
    SmallVolume(std::filesystem::path at, std::size_t bytes) : at_(std::move(at)) {
        std::filesystem::create_directories(at_);
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) mounted_ = true;
        else why_ = std::strerror(errno);
    }
    ~SmallVolume() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_; }
    const std::filesystem::path& dir() const { return at_; }

    // Writes a filler file until the volume has no page left.
    void fill(const std::string& name = ".filler") const {
        std::ofstream out(at_ / name, std::ios::binary | std::ios::app);
        const std::string page(4096, 'f');
        while (out.write(page.data(), page.size()) && out.flush()) {
        }
    }
    // Frees the filler's space again.
    void drain(const std::string& name = ".filler") const { std::filesystem::remove(at_ / name); }

private:
    std::filesystem::path at_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace test

#define SKIP_WITHOUT_VOLUME(volume) \
    if (!(volume).mounted()) SKIP_MISSING() << "cannot mount a small tmpfs here: " << (volume).why_not()
