// xdg-open through posix_spawnp (no shell); a detached thread reaps it, so no zombie is left, and
// tells the caller how it ended.
#include "platform/process/open.hpp"

#include <cerrno>
#include <cstring>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace process {

namespace {

util::Status how_it_ended(int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (WIFEXITED(status)) return util::err("xdg-open exited with status " + std::to_string(WEXITSTATUS(status)));
    if (WIFSIGNALED(status)) return util::err("xdg-open was ended by signal " + std::to_string(WTERMSIG(status)));
    return util::err("xdg-open ended with wait status " + std::to_string(status));
}

}  // namespace

util::Status open_in_default_app(const std::string& target, OpenerEnded ended) {
    // A target that begins with "-" would be read as an option.
    std::string arg = !target.empty() && target[0] == '-' ? "./" + target : target;
    char prog[] = "xdg-open";
    char* argv[] = {prog, arg.data(), nullptr};

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, prog, nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return util::err(std::strerror(rc));
    std::thread([pid, ended = std::move(ended)] {
        int status = 0;
        int r = 0;
        while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        // Without a status (the child was reaped elsewhere) nothing is known to have failed.
        if (ended) ended(r == pid ? how_it_ended(status) : util::Status{});
    }).detach();
    return {};
}

}  // namespace process
