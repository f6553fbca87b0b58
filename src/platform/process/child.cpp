// Spawning a child with posix_spawnp (no shell) in its own process group; stopping and reaping it.
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace process {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// The caller's environment with the additions applied, as NAME=value strings.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& add) {
    std::vector<std::string> env;
    std::map<std::string, size_t> index;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        index[entry.substr(0, eq)] = env.size();
        env.push_back(std::move(entry));
    }
    for (const auto& [name, value] : add) {
        std::string entry = name + "=" + value;
        if (auto it = index.find(name); it != index.end()) {
            env[it->second] = std::move(entry);
        } else {
            index[name] = env.size();
            env.push_back(std::move(entry));
        }
    }
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

std::mutex ABANDONED_LOCK;
std::vector<pid_t> ABANDONED;

// Polls every 100 ms until the child is reaped, cannot be asked about, or the deadline passes.
void wait_until(Child& child, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto done = child.try_wait();
        if (!done.ok() || *done) return;
        if (std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        if (pid_ > 0 && !status_) stop(std::chrono::milliseconds(2000));
        pid_ = std::exchange(o.pid_, -1);
        status_ = o.status_;
    }
    return *this;
}

Child::~Child() {
    if (pid_ > 0 && !status_) stop(std::chrono::milliseconds(2000));
}

util::Result<bool> Child::try_wait() {
    if (pid_ <= 0) return util::err("no process");
    if (status_) return true;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return false;
    if (r == pid_) {
        status_ = st;
        return true;
    }
    return util::err(errno_text(errno));
}

size_t reap_abandoned() {
    std::lock_guard lk(ABANDONED_LOCK);
    std::erase_if(ABANDONED, [](pid_t pid) {
        int st = 0;
        return ::waitpid(pid, &st, WNOHANG) != 0;  // reaped, or not our child any more
    });
    return ABANDONED.size();
}

bool Child::stop(std::chrono::milliseconds grace, std::chrono::milliseconds kill_wait) {
    // Once reaped, the pid may already name someone else's process group.
    if (pid_ <= 0 || status_) return true;
    (void)reap_abandoned();
    ::kill(-pid_, SIGTERM);
    ::kill(-pid_, SIGCONT);
    wait_until(*this, std::chrono::steady_clock::now() + grace);
    // Helpers of the leader may still hold the group.
    ::kill(-pid_, SIGKILL);
    if (status_) return true;
    wait_until(*this, std::chrono::steady_clock::now() + kill_wait);
    if (status_) return true;
    if (try_wait().ok()) {
        std::lock_guard lk(ABANDONED_LOCK);
        ABANDONED.push_back(std::exchange(pid_, -1));
        return false;
    }
    status_ = -1;  // not our child any more (already reaped elsewhere)
    return true;
}

util::Result<Child> spawn(const SpawnOptions& options) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    struct Cleanup {
        posix_spawn_file_actions_t* a;
        posix_spawnattr_t* t;
        ~Cleanup() {
            posix_spawn_file_actions_destroy(a);
            posix_spawnattr_destroy(t);
        }
    } cleanup{&actions, &attr};

    if (options.discard_output) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (options.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdin_fd, STDIN_FILENO);
    if (options.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stdout_fd, STDOUT_FILENO);
    if (options.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, options.stderr_fd, STDERR_FILENO);
    // Nothing of ours (sockets, lock files) leaks into the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!options.cwd.empty()) {
        if (int e = posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str())) return util::err(errno_text(e));
    }
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_strings;
    argv_strings.push_back(options.program);
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    auto env_strings = child_environment(options.env);
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings);

    (void)reap_abandoned();
    pid_t pid = -1;
    int e = posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
    if (e != 0) return util::err(options.program + ": " + errno_text(e));
    return Child(pid);
}

bool send_signal(pid_t pid, int signal) { return ::kill(pid, signal) == 0; }

}  // namespace process
