// One running instance per user: a flock on a lock file, and a Unix socket beside it through which
// a second start hands its command line to the running instance and ends. Both peers check that
// the other runs under the same user. The running instance reads hand-overs without blocking its
// event loop, each within its own time limit.
#pragma once

#include "util/fd.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

// Hand-overs read at once; a further connection drops the one that has waited longest.
inline constexpr std::size_t MAX_PENDING_HAND_OVERS = 8;

// The first instance's claim: holds the lock and the listening socket until destroyed.
class SingleInstance {
public:
    SingleInstance(util::UniqueFd lock_fd, util::UniqueFd listen_fd, std::filesystem::path socket_path,
                   SingleInstanceTimings timings);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Delivers each hand-over to `on_second` on the default GLib main context (the event loop).
    void listen(std::function<void(const SecondStart&)> on_second);

private:
    struct Peer;  // a connection whose hand-over is being read

    static int on_readable(int fd, unsigned condition, void* data);
    void accept_all();
    bool read_peer(Peer& peer);
    void drop(Peer& peer);

    util::UniqueFd lock_fd_;
    util::UniqueFd listen_fd_;
    std::filesystem::path socket_path_;
    SingleInstanceTimings timings_;
    unsigned source_ = 0;
    std::function<void(const SecondStart&)> on_second_;
    std::vector<std::unique_ptr<Peer>> peers_;  // oldest first
};

// Why a folder cannot hold the lock and the socket ("belongs to another user (uid 1001)"), or
// nothing when it can: a folder itself (not a link), owned by this user, that no other user may
// write to.
std::optional<std::string> unusable_instance_dir(const std::filesystem::path& dir);

// The folder for the lock and the socket, and each one passed over with why.
struct InstanceDir {
    std::filesystem::path dir;  // empty when none can be used
    std::vector<std::string> passed_over;  // "{folder} cannot be used: {why}"
};
// $XDG_RUNTIME_DIR when it is set and usable; else "<tmp>/tessivane-<uid>" (made 0700 when it
// is missing) when usable; else `fallback` (made 0700 with its parents), a folder inside the
// application folder that no other user can have taken first.
InstanceDir instance_dir(const std::filesystem::path& fallback, const std::filesystem::path& tmp = "/tmp");

// Takes the instance lock "<dir>/<app_id>.lock". The first instance gets its claim; a later one
// hands `start` to the running instance and gets null. An error means the running instance holds
// the lock but could not be told.
util::Result<std::unique_ptr<SingleInstance>> claim_single_instance(
    const std::filesystem::path& dir, std::string_view app_id, const SecondStart& start,
    SingleInstanceTimings timings = {});

}  // namespace shell
