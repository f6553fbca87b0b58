// The instance lock and the hand-over socket. The lock decides who runs; the socket only carries
// the second start's command line and the running instance's acknowledgement.
#include "platform/shell/single_instance.hpp"

#include "util/fd.hpp"
#include "util/fs.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace shell {
namespace {

// The limit holds on both sides and is tested after each append, so exactly 65536 bytes still
// pass, and a buffer can run over by at most one 4096-byte read before it is refused.
constexpr size_t MAX_MESSAGE = 64 * 1024;

std::string sys_error(int err) { return std::strerror(err); }

// The length test leaves room for the terminating zero that memcpy takes along: with the 108-byte
// sun_path of Linux, a path of 107 bytes fits and one of 108 is refused instead of being cut
// short.
util::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    if (p.size() >= sizeof(addr.sun_path)) return util::err("socket path too long: " + p);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

// The kernel supplies the peer's credentials, so nothing the peer sends can change them. When they
// cannot be read, the peer counts as another user.
bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

// Waits until fd is ready for `events` or the deadline passes.
bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Worked out anew on each turn, so a poll interrupted by a signal does not lengthen the
        // wait. The cast drops fractions: 0.9 ms left becomes 0 and counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        // A hang-up or an error on fd also ends up here; the caller's read or write then reports
        // it.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

// Reads until end of stream (at most MAX_MESSAGE bytes) or the deadline.
util::Result<std::string> read_all(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string data;
    char buf[4096];
    for (;;) {
        if (!wait_ready(fd, POLLIN, deadline)) return util::err("timed out");
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return util::err(sys_error(errno));
        if (n == 0) return data;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > MAX_MESSAGE) return util::err("message too long");
    }
}

// Sends the rest after a partial send. MSG_NOSIGNAL turns a peer that has closed into a false
// return, where SIGPIPE would by default end the process.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The second start's side: connect (the running instance may not listen yet), send, await "ok".
util::Status hand_over(const std::filesystem::path& socket_path, const SecondStart& start,
                       const SingleInstanceTimings& timings) {
    auto addr = socket_address(socket_path);
    if (!addr) return util::err(addr.error());
    const auto connect_deadline = std::chrono::steady_clock::now() + timings.connect_wait;
    util::UniqueFd socket_fd;
    std::string last_error = "no answer";
    while (!socket_fd) {
        // A new socket for each attempt, since the state of a socket after a failed connect is
        // unspecified. Attempts fail while the running instance holds the lock but has not yet
        // reached bind and listen.
        util::UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!s) return util::err("socket: " + sys_error(errno));
        if (connect(s.get(), reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un)) == 0) {
            socket_fd = std::move(s);
            break;
        }
        last_error = sys_error(errno);
        s.reset();
        // Tested after the attempt, so even a connect_wait of zero tries once.
        if (std::chrono::steady_clock::now() >= connect_deadline)
            return util::err("the running instance does not answer: " + last_error);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int fd = socket_fd.get();
    // Checked before anything is sent, so the arguments and the working directory do not reach
    // another user's process.
    if (!same_user(fd)) return util::err("the instance socket belongs to another user");
    nlohmann::json message{{"args", start.args}, {"cwd", start.cwd}};
    // Arguments and paths need not be UTF-8, and a strict dump would throw on them; replace puts
    // U+FFFD in place of the bad bytes. Shutting down the write side marks the end of the message:
    // read_peer parses only at end of stream, so without it both sides would wait until a time
    // limit.
    if (!write_all(fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) ||
        shutdown(fd, SHUT_WR) != 0)
        return util::err("could not send to the running instance: " + sys_error(errno));
    auto reply = read_all(fd, std::chrono::steady_clock::now() + timings.reply_wait);
    if (!reply) return util::err("no acknowledgement from the running instance: " + reply.error());
    // A connection closed without an acknowledgement can read as an empty reply, which is refused
    // here too.
    if (reply.value() != "ok\n") return util::err("unexpected answer from the running instance");
    return {};
}

}  // namespace

// GLib callbacks hold the raw address of a Peer, so each one lives in its own unique_ptr: the
// vector may move its elements while the Peer stays where it is. A source id of 0 means there is
// no source to remove.
struct SingleInstance::Peer {
    SingleInstance* owner;
    util::UniqueFd fd;
    std::string data;
    unsigned io_source = 0;
    unsigned time_source = 0;

    static int on_io(int, unsigned, void* self) {
        auto* peer = static_cast<Peer*>(self);
        // When read_peer returns false the Peer is already destroyed, so nothing may touch it
        // after this call.
        return peer->owner->read_peer(*peer) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }
    static int on_time_limit(void* self) {
        auto* peer = static_cast<Peer*>(self);
        peer->time_source = 0;  // ends with this call
        // With the id at zero, drop leaves the timer that is now running alone, and the return
        // value below ends it.
        peer->owner->drop(*peer);
        return G_SOURCE_REMOVE;
    }
};

SingleInstance::SingleInstance(util::UniqueFd lock_fd, util::UniqueFd listen_fd, std::filesystem::path socket_path,
                               SingleInstanceTimings timings)
    : lock_fd_(std::move(lock_fd)), listen_fd_(std::move(listen_fd)), socket_path_(std::move(socket_path)),
      timings_(timings) {}

SingleInstance::~SingleInstance() {
    if (source_) g_source_remove(source_);
    while (!peers_.empty()) drop(*peers_.front());
    std::error_code ec;
    // Done while the lock is still held. After its release a new instance could have bound its own
    // socket at this path, and this call would delete that one.
    std::filesystem::remove(socket_path_, ec);
    // The listening socket first, then the lock under which it was made.
    listen_fd_.reset();
    lock_fd_.reset();
}

// A further call only replaces the callback. Connections made before the first call wait in the
// socket's backlog.
void SingleInstance::listen(std::function<void(const SecondStart&)> on_second) {
    on_second_ = std::move(on_second);
    if (!source_)
        source_ = g_unix_fd_add(listen_fd_.get(), G_IO_IN,
                                reinterpret_cast<GUnixFDSourceFunc>(&SingleInstance::on_readable), this);
}

int SingleInstance::on_readable(int, unsigned, void* data) {
    static_cast<SingleInstance*>(data)->accept_all();
    return G_SOURCE_CONTINUE;
}

// Each connection is read as its bytes come, on the event loop, and dropped when its time
// limit passes first: a peer that sends nothing holds up neither the loop nor the next start.
void SingleInstance::accept_all() {
    for (;;) {
        util::UniqueFd fd(accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            if (errno == EINTR) continue;
            return;  // EAGAIN: none left; any other failure waits for the next readiness
        }
        if (!same_user(fd.get())) continue;
        // With eight hand-overs pending, a ninth connection pushes out the front one, which is the
        // oldest because new peers are appended.
        if (peers_.size() >= MAX_PENDING_HAND_OVERS) drop(*peers_.front());
        // Taken before the move below, which leaves fd empty.
        const int peer_fd = fd.get();
        auto peer = std::make_unique<Peer>(Peer{this, std::move(fd), {}, 0, 0});
        peer->io_source = g_unix_fd_add(peer_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                        reinterpret_cast<GUnixFDSourceFunc>(&Peer::on_io), peer.get());
        // The limit covers the whole message: bytes that arrive do not restart it.
        peer->time_source = g_timeout_add(static_cast<guint>(timings_.read_wait.count()),
                                          reinterpret_cast<GSourceFunc>(&Peer::on_time_limit), peer.get());
        peers_.push_back(std::move(peer));
    }
}

// False when the peer is done with (and dropped).
bool SingleInstance::read_peer(Peer& peer) {
    char buf[4096];
    for (;;) {
        ssize_t n = read(peer.fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // more to come
        if (n < 0) break;
        if (n == 0) {
            SecondStart start;
            try {
                // Not the strict reader: the text is another start of this program's own dump.
                auto j = nlohmann::json::parse(peer.data);
                start.args = j.at("args").get<std::vector<std::string>>();
                start.cwd = j.at("cwd").get<std::string>();
            } catch (const nlohmann::json::exception&) {
                break;
            }
            write_all(peer.fd.get(), "ok\n");  // three bytes into an empty socket buffer: never waits
            // Dropped before the callback runs, so the second start sees the end of its reply at
            // once, however long the callback takes. start holds its own data and outlives the
            // peer.
            drop(peer);
            if (on_second_) on_second_(start);
            return false;
        }
        peer.data.append(buf, static_cast<size_t>(n));
        if (peer.data.size() > MAX_MESSAGE) break;
    }
    drop(peer);
    return false;
}

// Removes the sources before the Peer they point to is freed. The erase destroys the Peer, so the
// reference is dead once this returns.
void SingleInstance::drop(Peer& peer) {
    if (peer.io_source) g_source_remove(peer.io_source);
    if (peer.time_source) g_source_remove(peer.time_source);
    peer.fd.reset();
    for (auto it = peers_.begin(); it != peers_.end(); ++it)
        if (it->get() == &peer) {
            peers_.erase(it);
            return;
        }
}

std::optional<std::string> unusable_instance_dir(const std::filesystem::path& dir) {
    struct stat st{};
    // lstat looks at the name itself; stat would follow a link and report on its target.
    if (lstat(dir.c_str(), &st) != 0) return sys_error(errno);
    if (S_ISLNK(st.st_mode)) return std::string("is a link");
    if (!S_ISDIR(st.st_mode)) return std::string("is not a folder");
    if (st.st_uid != getuid()) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    // Write permission for group or others is enough to refuse: 0775 leaves 0020 and is reported
    // as "mode 0775", while 0755 passes.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("is open to other users (mode ") + mode + ")";
    }
    return std::nullopt;
}

InstanceDir instance_dir(const std::filesystem::path& fallback, const std::filesystem::path& tmp) {
    InstanceDir out;
    // Each refusal is recorded, so passed_over can have entries even when a later folder is
    // chosen.
    auto usable = [&out](const std::filesystem::path& dir) {
        auto why = unusable_instance_dir(dir);
        if (why) out.passed_over.push_back(dir.native() + " cannot be used: " + *why);
        return !why;
    };
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime) {
        if (usable(runtime)) {
            out.dir = runtime;
            return out;
        }
    }
    // Anyone may make this name first; it is used only when it is ours alone.
    std::filesystem::path shared = tmp / ("tessivane-" + std::to_string(getuid()));
    // The result is not needed: whether the folder was just made, existed before or could not be
    // made, the check below judges what is there.
    mkdir(shared.c_str(), 0700);
    if (usable(shared)) {
        out.dir = shared;
        return out;
    }
    if (auto made = util::create_private_dirs(fallback); !made)
        out.passed_over.push_back(fallback.native() + " cannot be used: " + made.error());
    else if (usable(fallback))
        out.dir = fallback;
    return out;
}

util::Result<std::unique_ptr<SingleInstance>> claim_single_instance(
    const std::filesystem::path& dir, std::string_view app_id, const SecondStart& start,
    SingleInstanceTimings timings) {
    const std::filesystem::path lock_path = dir / (std::string(app_id) + ".lock");
    const std::filesystem::path socket_path = dir / (std::string(app_id) + ".sock");

    if (auto why = unusable_instance_dir(dir))
        return util::err("instance folder " + dir.native() + " cannot be used: " + *why);

    // A flock belongs to the open file description, so close-on-exec keeps a program started from
    // here from holding the lock after this instance ends. The file itself is left in place on
    // exit: if it were deleted, two processes could each lock a different file of the same name.
    util::UniqueFd lock_fd(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_fd) return util::err("open " + lock_path.native() + ": " + sys_error(errno));
    if (flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because closing the descriptor may change errno.
        int err = errno;
        lock_fd.reset();
        if (err != EWOULDBLOCK) return util::err("lock " + lock_path.native() + ": " + sys_error(err));
        auto sent = hand_over(socket_path, start, timings);
        if (!sent) return util::err(sent.error());
        return std::unique_ptr<SingleInstance>();
    }

    // We hold the lock, so a socket file left here belongs to an instance that is gone.
    unlink(socket_path.c_str());
    auto addr = socket_address(socket_path);
    if (!addr) return util::err(addr.error());
    util::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return util::err("socket: " + sys_error(errno));
    // bind creates the socket file with the permissions the mask leaves, here none for group and
    // others. The mask applies to the whole process, so it is put back right after.
    mode_t old_mask = umask(0077);
    int bound = bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr.value()), sizeof(sockaddr_un));
    int bind_err = errno;
    umask(old_mask);
    // From here on a second start can connect, though it gets its answer only once
    // SingleInstance::listen has been called and the event loop runs.
    if (bound != 0 || ::listen(fd.get(), 8) != 0) {
        int err = bound != 0 ? bind_err : errno;
        return util::err("listen on " + socket_path.native() + ": " + sys_error(err));
    }
    return std::make_unique<SingleInstance>(std::move(lock_fd), std::move(fd), socket_path, timings);
}

}  // namespace shell
