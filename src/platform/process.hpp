// Child processes (spawn without a shell, own process group, stop, reap) and the /proc scans
// used to find stray processes and to tell who owns a listening socket.
#pragma once

#include "util/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace process {

struct SpawnOptions {
    std::string program;  // looked up through PATH
    std::vector<std::string> args;  // without argv[0]
    std::filesystem::path cwd;      // empty: the caller's working folder
    // Added to (or replacing in) the caller's environment, in this order.
    std::vector<std::pair<std::string, std::string>> env;
    bool discard_output = true;  // standard output and error to /dev/null; standard input unchanged
    // Descriptors the child gets as standard input, output and error instead (-1: not given).
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
    // Non-zero: standard output and error go into one pipe, and the handle keeps the last this
    // many bytes written there (Child::output). Replaces discard_output and the two descriptors.
    std::size_t keep_output = 0;
    // The child is killed (SIGKILL) as soon as this process ends, however it ends (kill -9, a
    // crash, _exit): it never outlives us.
    bool die_with_parent = false;
};

// The last bytes a child wrote to its output, read by a thread of its own until the pipe closes.
class OutputTail {
public:
    explicit OutputTail(std::size_t cap) : cap_(cap) {}
    void append(const char* data, std::size_t n);
    void close();
    // What was kept; when older output was dropped, it starts at a line's start.
    std::string text() const;
    // Waits until every writer has closed the pipe (the child and anything it started), at most
    // `limit`; true when it has.
    bool wait_closed(std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::string text_;
    std::size_t cap_;
    bool cut_ = false;
    bool closed_ = false;
};

// A started child process. It is the leader of its own process group. The handle owns the process:
// dropping a handle whose process was not reaped yet stops it (see stop) and reaps it.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& o) noexcept
        : pid_(std::exchange(o.pid_, -1)), status_(o.status_), output_(std::move(o.output_)) {}
    Child& operator=(Child&& o) noexcept;
    ~Child();

    pid_t pid() const { return pid_; }
    // Asks without waiting whether the process has ended (reaping it when it has). An error means
    // the question could not be answered.
    util::Result<bool> try_wait();
    // The exit status as waitpid reported it, once reaped.
    std::optional<int> status() const { return status_; }
    // The tail of its output, when it was started with keep_output.
    std::shared_ptr<OutputTail> output() const { return output_; }
    void keep_output(std::shared_ptr<OutputTail> tail) { output_ = std::move(tail); }
    // SIGTERM (and SIGCONT, so a stopped process can act on it) to the process group, polling
    // every 100 ms for up to `grace`, then SIGKILL to the group and the same polling for up to
    // `kill_wait`. True once reaped (also for a child reaped already). False when the process
    // outlived SIGKILL (stuck in the kernel): the handle then lets go of it (pid() is -1) and a
    // later reap_abandoned() collects it. Blocks the calling thread.
    bool stop(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait = DEFAULT_KILL_WAIT);

    static constexpr std::chrono::milliseconds DEFAULT_KILL_WAIT{3000};

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::shared_ptr<OutputTail> output_;
};

// "exit status N" or "killed by signal NAME" for a waitpid status.
std::string describe_status(int status);

// Starts the program with posix_spawnp, or, for die_with_parent, with fork and exec from one
// long-lived thread (the parent-death signal fires when the thread that forked ends). Signal
// dispositions and mask are reset for the child and no descriptor above standard error is
// inherited. Reaps abandoned children first.
util::Result<Child> spawn(const SpawnOptions& options);
// Reaps, without waiting, the children that stop() let go of; gives how many are still left.
size_t reap_abandoned();

struct Captured {
    int exit_status = -1;  // the exit code; -1 when a signal ended it
    bool timed_out = false;
    bool too_large = false;  // an output went past its cap: the process was stopped
    std::string out;
    std::string err;
};

// Runs the program with standard input from /dev/null and both outputs captured through pipes,
// read side by side, and waits for it to exit. A process still running after `limit` (zero: no
// limit) is stopped with its group and reported as timed out; one writing more than `max_output`
// bytes (zero: no cap) to either output is stopped with its group at once and reported as too
// large, what it wrote dropped. The error is the spawn's.
util::Result<Captured> run_captured(SpawnOptions options, std::chrono::milliseconds limit, std::size_t max_output = 0);

struct ProcessInfo {
    pid_t pid = 0;
    uid_t uid = 0;  // real user id
    std::vector<std::string> argv;  // empty for zombies and kernel threads
};

// Every process listed in /proc that could be read.
std::vector<ProcessInfo> list_processes();
// The value of one variable in the environment the process started with (/proc/PID/environ);
// nothing when it is not set or the environment cannot be read (another user's process).
std::optional<std::string> environment_value(pid_t pid, std::string_view name);
// True while /proc lists the process and it is not a zombie.
bool process_alive(pid_t pid);
// kill(2); false when the signal could not be sent.
bool send_signal(pid_t pid, int signal);

// Inodes of the TCP sockets in LISTEN state on the port that a connection to 127.0.0.1 can reach
// (bound to 127.0.0.1, 0.0.0.0, :: without IPV6_V6ONLY or ::ffff:127.0.0.1), from the kernel's
// socket diagnostics (from /proc/net/tcp and /proc/net/tcp6 where those do not answer).
std::vector<uint64_t> listening_socket_inodes(uint16_t port);
// True when one of the process's open files is the socket with this inode.
bool process_holds_socket(pid_t pid, uint64_t inode);
// True when a process of the process group holds the socket with this inode.
bool group_holds_socket(pid_t pgid, uint64_t inode);

}  // namespace process
