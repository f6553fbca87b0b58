// Another process sitting on the settings lock file: `flock FILE sleep 600` in a process group of
// its own, until the test lets it go.
#pragma once

#include <filesystem>
#include <sys/types.h>

namespace test {

class ForeignSettingsLock {
public:
    // Holds app_dir/config/settings.json.lock; held() tells whether the other process got it.
    explicit ForeignSettingsLock(const std::filesystem::path& app_dir);
    ~ForeignSettingsLock();
    ForeignSettingsLock(const ForeignSettingsLock&) = delete;
    ForeignSettingsLock& operator=(const ForeignSettingsLock&) = delete;

    bool held() const { return held_; }
    // Stops the holder and its child; the lock comes free once both are gone.
    void release();

private:
    pid_t holder_ = 0;
    bool held_ = false;
};

}  // namespace test
