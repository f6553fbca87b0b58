// Spawning a child without a shell in its own process group (posix_spawnp, or fork and exec for a
// child tied to our life); stopping and reaping it.
#include "platform/process.hpp"

#include "util/fd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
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

constexpr int RESET_SIGNALS[] = {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2};

// The one thread that forks children tied to our life; it lives as long as the process.
class Forker {
public:
    static Forker& get() {
        static Forker* f = new Forker;
        return *f;
    }
    template <typename F>
    auto run(F fn) -> decltype(fn()) {
        auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
        auto result = task->get_future();
        {
            std::lock_guard lk(mu_);
            jobs_.push_back([task] { (*task)(); });
        }
        cv_.notify_one();
        return result.get();
    }

private:
    Forker() {
        std::thread([this] {
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lk(mu_);
                    cv_.wait(lk, [this] { return !jobs_.empty(); });
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                job();
            }
        }).detach();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
};

// The program's path as posix_spawnp would find it through PATH.
std::optional<std::string> find_program(const std::string& program) {
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/bin:/usr/bin";
    for (size_t start = 0;;) {
        const size_t colon = dirs.find(':', start);
        std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string::npos) return std::nullopt;
        start = colon + 1;
    }
}

// fork and exec on the forker thread. Between the two the child only makes async-signal-safe
// calls; a failure before exec comes back as errno through a close-on-exec pipe.
util::Result<pid_t> fork_tied(const SpawnOptions& o, const std::string& path, std::vector<char*>& argv,
                              std::vector<char*>& envp) {
    int fds[3] = {o.stdin_fd, o.stdout_fd, o.stderr_fd};
    // The parent's descriptors are held by guards; the child leaves by exec or _exit, never by
    // their destructors.
    util::UniqueFd null_out;
    if (o.discard_output && fds[1] < 0 && fds[2] < 0) {
        null_out.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        fds[1] = fds[2] = null_out.get();
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return util::err(std::strerror(errno));
    util::UniqueFd report_read(report[0]), report_write(report[1]);
    const pid_t parent = ::getpid();
    const char* cwd = o.cwd.empty() ? nullptr : o.cwd.c_str();
    const pid_t pid = ::fork();
    if (pid == 0) {
        auto fail = [&](int e) {
            (void)!::write(report[1], &e, sizeof e);
            _exit(127);
        };
        ::setpgid(0, 0);
        // The parent may have ended before the signal was set.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
        if (::getppid() != parent) _exit(127);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig : RESET_SIGNALS) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int i = 0; i < 3; ++i)
            if (fds[i] >= 0 && ::dup2(fds[i], i) < 0) fail(errno);
        // Nothing of ours (sockets, lock files) leaks into the child; the report pipe closes at exec.
        if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
        ::close_range(static_cast<unsigned>(report[1]) + 1, ~0u, 0);
        if (cwd && ::chdir(cwd) != 0) fail(errno);
        ::execve(path.c_str(), argv.data(), envp.data());
        fail(errno);
    }
    const int fork_errno = errno;
    report_write.reset();
    null_out.reset();
    if (pid < 0) return util::err(std::strerror(fork_errno));
    ::setpgid(pid, pid);  // also here, so that the group exists before we signal it
    int child_errno = 0;
    ssize_t n;
    do n = ::read(report_read.get(), &child_errno, sizeof child_errno);
    while (n < 0 && errno == EINTR);
    report_read.reset();
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int st = 0;
        ::waitpid(pid, &st, 0);
        return util::err(std::strerror(child_errno));
    }
    return pid;
}

}  // namespace

std::string describe_status(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const char* name = sigabbrev_np(WTERMSIG(status));
        return std::string("killed by signal ") + (name ? std::string("SIG") + name : std::to_string(WTERMSIG(status)));
    }
    return "status " + std::to_string(status);
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        if (pid_ > 0 && !status_) stop(std::chrono::milliseconds(2000));
        pid_ = std::exchange(o.pid_, -1);
        status_ = o.status_;
        output_ = std::move(o.output_);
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

namespace {

util::Result<Child> spawn_now(const SpawnOptions& options) {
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
    for (int s : RESET_SIGNALS) sigaddset(&defaults, s);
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
    if (options.die_with_parent) {
        auto path = find_program(options.program);
        if (!path) return util::err(options.program + ": " + errno_text(ENOENT));
        auto pid = Forker::get().run([&] { return fork_tied(options, *path, argv, envp); });
        if (!pid) return util::err(options.program + ": " + pid.error());
        return Child(*pid);
    }
    pid_t pid = -1;
    int e = posix_spawnp(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
    if (e != 0) return util::err(options.program + ": " + errno_text(e));
    return Child(pid);
}

}  // namespace

util::Result<Child> spawn(const SpawnOptions& options) {
    if (options.keep_output == 0) return spawn_now(options);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return util::err(errno_text(errno));
    util::UniqueFd read_end(out[0]), write_end(out[1]);
    SpawnOptions o = options;
    o.discard_output = false;
    o.stdout_fd = o.stderr_fd = write_end.get();
    auto child = spawn_now(o);
    write_end.reset();
    if (!child) return child;
    auto tail = std::make_shared<OutputTail>(options.keep_output);
    try {
        std::thread([fd = std::move(read_end), tail]() mutable {
            char buf[4096];
            for (;;) {
                const ssize_t n = ::read(fd.get(), buf, sizeof buf);
                if (n > 0) {
                    tail->append(buf, static_cast<size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    break;
                }
            }
            fd.reset();
            tail->close();
        }).detach();
    } catch (const std::system_error&) {
        // The pipe's end went with the thread that did not start: the child's writes then fail
        // with EPIPE; it runs on.
        tail->close();
    }
    child->keep_output(std::move(tail));
    return child;
}

bool send_signal(pid_t pid, int signal) { return ::kill(pid, signal) == 0; }

}  // namespace process
