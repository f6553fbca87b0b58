// A short-lived child whose standard output and error are read side by side through two pipes
// until both close, with a time limit on the whole run.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace process {
namespace {

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
};

}  // namespace

util::Result<Captured> run_captured(SpawnOptions options, std::chrono::milliseconds limit, std::size_t max_output) {
    Pipe out, err;
    if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0) return util::err(std::strerror(errno));
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0) return util::err(std::strerror(errno));
    options.discard_output = false;
    options.stdin_fd = null_in;
    options.stdout_fd = out.fd[1];
    options.stderr_fd = err.fd[1];
    auto child = spawn(options);
    ::close(null_in);
    out.close_end(1);
    err.close_end(1);
    if (!child) return util::err(child.error());

    Captured result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
        int wait_ms = -1;
        if (limit.count() > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                result.timed_out = true;
                break;
            }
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
                p.close_end(0);
            } else if (max_output > 0 && text.size() + static_cast<size_t>(got) > max_output) {
                result.too_large = true;
                break;
            } else {
                text.append(buf, static_cast<size_t>(got));
            }
        }
        if (result.too_large) break;
    }
    if (result.too_large) {
        child->stop(std::chrono::milliseconds(500));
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
