// An owned file descriptor, closed when its guard goes; moved, never copied.
#pragma once

#include <unistd.h>

#include <utility>

namespace util {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes over fd (a negative one holds nothing).
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Hands the descriptor to the caller, who then closes it.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor (its error is not reported) and takes over fd.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace util
