// One running instance per user: a flock on a lock file, and a Unix socket beside it through which
// a second start hands its command line to the running instance and ends. Both peers check that
// the other runs under the same user.
#pragma once

#include "util/result.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct SecondStart {
    std::vector<std::string> args;
    std::string cwd;
};

struct SingleInstanceTimings {
    std::chrono::milliseconds connect_wait{5000};  // for the running instance to start listening
    // For its acknowledgement: a running instance still in its start-up answers only once its
    // event loop turns, after the setup pauses.
    std::chrono::milliseconds reply_wait{20000};
    std::chrono::milliseconds read_wait{2000};     // the running side, for a hand-over message
};

// The first instance's claim: holds the lock and the listening socket until destroyed.
class SingleInstance {
public:
    SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path,
                   SingleInstanceTimings timings);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Delivers each hand-over to `on_second` on the default GLib main context (the event loop).
    void listen(std::function<void(const SecondStart&)> on_second);

private:
    static int on_readable(int fd, unsigned condition, void* data);
    void accept_one();

    int lock_fd_;
    int listen_fd_;
    std::filesystem::path socket_path_;
    SingleInstanceTimings timings_;
    unsigned source_ = 0;
    std::function<void(const SecondStart&)> on_second_;
};

// The folder for the lock and the socket: $XDG_RUNTIME_DIR, else a private folder under /tmp.
std::filesystem::path instance_dir();

// Takes the instance lock "<dir>/<app_id>.lock". The first instance gets its claim; a later one
// hands `start` to the running instance and gets null. An error means the running instance holds
// the lock but could not be told.
util::Result<std::unique_ptr<SingleInstance>> claim_single_instance(
    const std::filesystem::path& dir, std::string_view app_id, const SecondStart& start,
    SingleInstanceTimings timings = {});

}  // namespace shell
