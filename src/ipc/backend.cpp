// Backend process control: port, start, restart with its probe, stop, watchdog, stray sweep.
#include "ipc/backend.hpp"

#include "config/log.hpp"
#include "config/store.hpp"
#include "config/updaters.hpp"
#include "ipc/link_state.hpp"
#include "ipc/timings.hpp"
#include "util/fd.hpp"
#include "util/log_text.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <tuple>

namespace ipc {

namespace {

constexpr const char* TAG = "APP";
// How long an exited backend's output pipe may stay open (held by a process it started) before
// its tail is logged as it is.
constexpr std::chrono::milliseconds OUTPUT_DRAIN{500};
constexpr std::size_t EXIT_SUMMARY_MAX = 1024;

// Keeps the exit of a backend that ended by itself as the link's LAST_EXIT, with the last lines it
// wrote, and then logs them, so whoever sees the record finds the stored exit too. Called without
// the slot's mutex: it waits a moment for the output pipe to drain.
void report_exit(LinkState& link, pid_t pid, int status, const std::shared_ptr<process::OutputTail>& output) {
    const std::string summary =
        "python backend pid=" + std::to_string(pid) + " exited (" + process::describe_status(status) + ")";
    std::string tail;
    if (auto out = output) {
        out->wait_closed(OUTPUT_DRAIN);
        tail = out->text();
    }
    {
        const size_t from = tail.size() > EXIT_SUMMARY_MAX ? tail.size() - EXIT_SUMMARY_MAX : 0;
        std::lock_guard lk(link.LAST_EXIT_MU);
        link.LAST_EXIT = tail.empty() ? summary : summary + ": " + tail.substr(from);
    }
    if (tail.empty()) {
        config::log_info(TAG, summary + " without writing anything");
        return;
    }
    config::log_info(TAG, summary + "; its last output:");
    size_t start = 0;
    while (start < tail.size()) {
        size_t end = tail.find('\n', start);
        if (end == std::string::npos) end = tail.size();
        config::log_info(TAG, "python backend| " + util::log_safe(std::string_view(tail).substr(start, end - start)));
        start = end + 1;
    }
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool is_python(const std::string& argv0) {
    auto slash = argv0.rfind('/');
    return argv0.compare(slash == std::string::npos ? 0 : slash + 1, 6, "python") == 0;
}

// A backend of this user left by an earlier run with the same application folder; backends of
// other application folders (another instance, a parallel test run) are not ours to stop.
bool is_stray_backend(const process::ProcessInfo& p, uid_t uid, pid_t self, const std::filesystem::path& data_dir) {
    if (p.pid == self || p.uid != uid || p.argv.empty() || !is_python(p.argv[0])) return false;
    if (std::none_of(p.argv.begin(), p.argv.end(),
                     [](const std::string& a) { return a.find("tessivane.main") != std::string::npos; }))
        return false;
    auto dir = process::environment_value(p.pid, "TESSIVANE_DATA_DIR");
    return dir && std::filesystem::path(*dir).lexically_normal() == data_dir;
}

// A backend stuck past SIGKILL (in uninterruptible sleep) is left to a later reap, so that the
// caller and the slot go on.
void stop_child(process::Child& child) {
    const pid_t pid = child.pid();
    if (!child.stop(timings().kill_grace))
        config::log_info(TAG, "python backend pid=" + std::to_string(pid) +
                                  " did not end after SIGKILL; leaving it to be reaped later");
}

class SlotWatchdog final : public BackendWatchdog {
public:
    SlotWatchdog(std::shared_ptr<BackendSlot> slot, std::shared_ptr<LinkState> link)
        : slot_(std::move(slot)), link_(std::move(link)) {}

    bool backend_exited() override {
        BackendSlot& slot = *slot_;
        if (slot.BACKEND_RESTARTING.load() || shutting_down(slot)) return false;
        std::optional<std::tuple<pid_t, int, std::shared_ptr<process::OutputTail>>> report;
        bool gone = false;
        {
            std::lock_guard lk(slot.mu);
            if (!slot.child) return true;
            auto exited = slot.child->try_wait();
            gone = !exited.ok() || *exited;
            if (exited.ok() && *exited && !std::exchange(slot.exit_reported, true))
                report.emplace(slot.child->pid(), slot.child->status().value_or(0), slot.child->output());
        }
        if (report) {
            auto& [pid, status, output] = *report;
            report_exit(*link_, pid, status, output);
        }
        return gone;
    }
    bool restart() override { return restart_python_backend(*slot_, *link_); }
    bool owns_listener(std::uint16_t port) override { return backend_owns_port(*slot_, port); }

private:
    std::shared_ptr<BackendSlot> slot_;
    std::shared_ptr<LinkState> link_;
};

struct RestartFlags {
    BackendSlot& backend;
    LinkState& link;
    ~RestartFlags() {
        clear_restart_in_progress(link);
        backend.BACKEND_RESTARTING.store(false);
    }
};

}  // namespace

std::optional<std::uint16_t> pick_free_port() {
    const util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::nullopt;
    auto a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0 && ntohs(a.sin_port) != 0)
        return ntohs(a.sin_port);
    return std::nullopt;
}

std::optional<process::Child> start_python_backend(std::uint16_t port) {
    const auto dir = config::project_root() / "backend" / "python";
    // project_root falls back to the executable's folder; without the backend there, say so
    // rather than let the start fail as a missing interpreter.
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        config::log_info(TAG, "failed to start python backend: could not find project root with backend/python");
        return std::nullopt;
    }
    config::log_info(TAG, "starting python backend from " + dir.string() + " on port " + std::to_string(port));
    process::SpawnOptions o;
    o.keep_output = BACKEND_OUTPUT_KEPT;
    o.die_with_parent = true;
    o.program = "python3";
    o.args = {"-m", "tessivane.main", "--port", std::to_string(port)};
    o.cwd = dir;
    (void)config::load_settings();
    o.env = {{"TESSIVANE_DATA_DIR", config::data_dir().string()},
             {"TESSIVANE_SETTINGS_PATH", config::settings_path().string()},
             {"TESSIVANE_MODELS_DIR", config::models_dir().string()},
             {"TESSIVANE_IPC_SECRET", ipc_secret()}};
    auto child = process::spawn(o);
    if (!child) {
        config::log_info(TAG, "failed to start python backend: " + child.error());
        return std::nullopt;
    }
    config::log_info(TAG, "python backend started, pid=" + std::to_string(child->pid()));
    return std::move(child).value();
}

bool backend_owns_port(BackendSlot& backend, std::uint16_t port) {
    pid_t pid;
    {
        std::lock_guard lk(backend.mu);
        if (!backend.child) return false;
        pid = backend.child->pid();
    }
    auto inodes = process::listening_socket_inodes(port);
    if (inodes.empty()) return false;
    // The child leads its own process group; a launcher's server runs in that group too.
    return std::all_of(inodes.begin(), inodes.end(),
                       [pid](std::uint64_t inode) { return process::group_holds_socket(pid, inode); });
}

bool restart_python_backend(BackendSlot& backend, LinkState& link) {
    if (shutting_down(backend)) return false;
    if (backend.BACKEND_RESTARTING.exchange(true)) {
        config::log_info(TAG, "backend restart already in progress, treating as handled");
        return true;
    }
    RestartFlags flags{backend, link};
    set_restart_in_progress(link);
    const Timings t = timings();

    std::optional<process::Child> old;
    {
        std::lock_guard lk(backend.mu);
        old.swap(backend.child);
    }
    if (old) {
        config::log_info(TAG, "restarting python backend: killing pid=" + std::to_string(old->pid()));
        stop_child(*old);
        old.reset();
    }

    const std::uint16_t port = pick_free_port().value_or(FALLBACK_PORT);
    const std::string address = "ws://127.0.0.1:" + std::to_string(port);
    if (auto st = config::save_ipc_url(address); !st)
        config::log_info(TAG, "failed to save new ipc url during restart: " + st.error());
    update_ipc_url(link, address);

    bool started = false;
    if (!shutting_down(backend)) {
        if (auto child = start_python_backend(port)) {
            std::optional<process::Child> displaced;
            {
                std::lock_guard lk(backend.mu);
                // The exit paths mark the shutdown before they empty the slot, so a child put
                // here after that would never be stopped.
                if (!shutting_down(backend)) {
                    displaced.swap(backend.child);
                    backend.child = std::move(child);
                    backend.exit_reported = false;
                    started = true;
                } else {
                    displaced = std::move(child);
                }
            }
            if (displaced) stop_child(*displaced);
        }
    }

    bool listening = false;
    const auto deadline = std::chrono::steady_clock::now() + t.listen_probe;
    while (std::chrono::steady_clock::now() < deadline) {
        if (backend_owns_port(backend, port)) {
            config::log_info(TAG, "restarted python backend is listening");
            listening = true;
            break;
        }
        std::this_thread::sleep_for(t.listen_probe_step);
    }
    return started && listening;
}

void kill_stale_backends() {
    const uid_t uid = ::getuid();
    const pid_t self = ::getpid();
    const auto data_dir = config::data_dir().lexically_normal();
    std::vector<pid_t> targets;
    for (const auto& p : process::list_processes())
        if (is_stray_backend(p, uid, self, data_dir)) targets.push_back(p.pid);
    if (targets.empty()) return;
    for (pid_t pid : targets) {
        process::send_signal(pid, SIGTERM);
        process::send_signal(pid, SIGCONT);
    }
    const Timings t = timings();
    const auto deadline = std::chrono::steady_clock::now() + t.kill_grace;
    auto alive = [&] {
        return std::any_of(targets.begin(), targets.end(), [](pid_t pid) { return process::process_alive(pid); });
    };
    while (alive() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(t.kill_poll);
    for (pid_t pid : targets)
        if (process::process_alive(pid)) process::send_signal(pid, SIGKILL);
}

void begin_shutdown(BackendSlot& backend) { backend.SHUTTING_DOWN.store(true); }
bool shutting_down(const BackendSlot& backend) { return backend.SHUTTING_DOWN.load(); }

void stop_python_backend(BackendSlot& backend) {
    begin_shutdown(backend);
    std::optional<process::Child> child;
    {
        std::lock_guard lk(backend.mu);
        child.swap(backend.child);
    }
    if (!child) return;
    config::log_info(TAG, "killing python backend pid=" + std::to_string(child->pid()));
    stop_child(*child);
}

std::string last_backend_exit(const LinkState& link) {
    std::lock_guard lk(link.LAST_EXIT_MU);
    return link.LAST_EXIT;
}

bool get_backend_running(BackendSlot& backend) {
    std::lock_guard lk(backend.mu);
    if (!backend.child) return false;
    auto exited = backend.child->try_wait();
    return exited.ok() && !*exited;
}

std::shared_ptr<BackendWatchdog> make_backend_watchdog(std::shared_ptr<BackendSlot> backend,
                                                       std::shared_ptr<LinkState> link) {
    return std::make_shared<SlotWatchdog>(backend, std::move(link));
}

}  // namespace ipc
