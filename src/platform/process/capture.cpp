// A short-lived child whose standard output and error are read side by side through two pipes
// until both close, with a time limit on the whole run.
#include "platform/process.hpp"

#include "util/fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace process {
namespace {

// Runs a child to its end with standard input from /dev/null and its two output streams gathered
// in memory. Each stream has its own pipe, and one poll loop drains both, so a child that fills
// one pipe is not left blocked while the other is being read. The loop ends at end of file on
// both, at the deadline or when a stream outgrows the cap; only the first case goes on to wait for
// the exit status.
struct Pipe {
    util::UniqueFd read_end, write_end;

    bool open() {
        int fd[2];
        if (::pipe2(fd, O_CLOEXEC) != 0) return false;
        read_end.reset(fd[0]);
        write_end.reset(fd[1]);
        return true;
    }
};

}  // namespace

util::Result<Captured> run_captured(SpawnOptions options, std::chrono::milliseconds limit, std::size_t max_output) {
    Pipe out, err;
    if (!out.open() || !err.open()) return util::err(std::strerror(errno));
    util::UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in) return util::err(std::strerror(errno));
    options.discard_output = false;
    options.stdin_fd = null_in.get();
    options.stdout_fd = out.write_end.get();
    options.stderr_fd = err.write_end.get();
    auto child = spawn(options);
    null_in.reset();
    // The parent must drop its own write ends, or the pipes would never report end of file after
    // the child exits.
    out.write_end.reset();
    err.write_end.reset();
    if (!child) return util::err(child.error());

    Captured result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (out.read_end || err.read_end) {
        pollfd fds[2] = {{out.read_end.get(), POLLIN, 0}, {err.read_end.get(), POLLIN, 0}};
        int wait_ms = -1;
        if (limit.count() > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                result.timed_out = true;
                break;
            }
            // The cap keeps the value within poll's int: with 150000 ms left the waits are at most
            // 60000, 60000 and 30000, and the deadline is checked again before each.
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 60'000));
        }
        int n = ::poll(fds, 2, wait_ms);
        if (n < 0 && errno != EINTR) return util::err(std::strerror(errno));
        if (n <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            Pipe& p = i == 0 ? out : err;
            std::string& text = i == 0 ? result.out : result.err;
            if (got <= 0) {
                p.read_end.reset();
            } else if (max_output > 0 && text.size() + static_cast<size_t>(got) > max_output) {
                result.too_large = true;
                // This leaves only the for loop; the flag then ends the outer one.
                break;
            } else {
                text.append(buf, static_cast<size_t>(got));
            }
        }
        if (result.too_large) break;
    }
    if (result.too_large) {
        child->stop(std::chrono::milliseconds(500));
        // Swapping with a temporary also gives the memory back, which clear() need not do.
        std::string().swap(result.out);
        std::string().swap(result.err);
        return result;
    }
    if (result.timed_out) {
        child->stop(std::chrono::milliseconds(500));
        return result;
    }
    // Both pipes closed: the process has exited or is about to.
    for (;;) {
        auto done = child->try_wait();
        if (!done) return util::err(done.error());
        if (*done) break;
        // A child can close both outputs and keep running, so the deadline still counts here; with
        // a limit of zero this waits as long as the child lives.
        if (limit.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            child->stop(std::chrono::milliseconds(500));
            return result;
        }
        ::usleep(1000);
    }
    int st = child->status().value_or(-1);
    result.exit_status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return result;
}

}  // namespace process
