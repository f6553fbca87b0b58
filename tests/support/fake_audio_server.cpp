// The private PulseAudio: its own runtime folder, home and socket, anonymous access.
#include "fake_audio_server.hpp"

#include "fake_audio_tone.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

// Runs a PulseAudio process of the test's own in a temporary folder and points PULSE_SERVER at its
// socket. The constructor prepares the folders and the variable, start() spawns the server with a
// changed copy of this process's environment and polls it with pactl, and the destructor ends it,
// restores the variable and deletes the folder. The socket path ties the steps together: the
// constructor puts it in PULSE_SERVER and start() tells the server to listen there.
extern char** environ;

namespace fake_audio {

namespace {

// This process's environment with the given variables replaced.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& set) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        bool replaced = false;
        // The "=" belongs to the match, so replacing HOME leaves a variable such as HOMEPAGE
        // alone.
        for (const auto& [name, value] : set) replaced = replaced || entry.rfind(name + "=", 0) == 0;
        if (!replaced) out.push_back(std::move(entry));
    }
    // The old entries were dropped above, so each name appears once with its new value.
    for (const auto& [name, value] : set) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

PrivatePulse::PrivatePulse() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessivane-pulse-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    dir_ = made ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
    std::filesystem::create_directories(dir_ / "run");
    std::filesystem::create_directories(dir_ / "home" / ".config");
    if (const char* v = std::getenv("PULSE_SERVER")) {
        old_server_ = v;
        had_old_server_ = true;
    }
    server_ = "unix:" + (dir_ / "native").string();
    setenv("PULSE_SERVER", server_.c_str(), 1);
}

PrivatePulse::~PrivatePulse() {
    // Still -1 if nothing was spawned, so no other process is signalled.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        bool ended = false;
        // Gives the server about 5 seconds (50 times 100 ms) to end. waitpid with WNOHANG returns
        // 0 while it runs and its pid once it has ended, which also reaps it. After SIGKILL the
        // wait blocks, so the server is gone before its folder is deleted.
        for (int i = 0; i < 50 && !ended; ++i) {
            ended = waitpid(pid_, &status, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (had_old_server_) {
        setenv("PULSE_SERVER", old_server_.c_str(), 1);
    } else {
        unsetenv("PULSE_SERVER");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool PrivatePulse::start(const std::vector<std::string>& modules) {
    // -n skips the default startup script, so only the modules named here load. --daemonize=no
    // keeps the server in the spawned process, so pid_ is the one to signal and wait for. The idle
    // time of -1 keeps it running without clients.
    std::vector<std::string> argv{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                  "--use-pid-file=no",
                                  "--load=module-native-protocol-unix auth-anonymous=1 socket=" +
                                      (dir_ / "native").string()};
    for (const auto& m : modules) argv.push_back("--load=" + m);
    // No session bus: the desktop's own server holds the bus name, and a second one that finds it
    // taken refuses to start.
    std::vector<std::string> env = environment_with({{"HOME", (dir_ / "home").string()},
                                                     {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                                                     {"XDG_CONFIG_HOME", (dir_ / "home" / ".config").string()},
                                                     {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "no-bus").string()},
                                                     {"DISPLAY", ""}});
    // These point into the strings of argv and env, which must stay unchanged until the spawn; the
    // null pointer ends each list.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_ / "pulse.log").string();
    // The order matters: stdout goes to the log first, then stderr is made a copy of it. The other
    // way round, stderr would follow this process's stdout.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        // The pid is not defined after a failed spawn; -1 keeps the destructor from signalling it.
        pid_ = -1;
        return false;
    }
    // Up to 150 tries with 100 ms between them, so at least 15 seconds before giving up. pactl
    // finds the server through the PULSE_SERVER that the constructor set. After a false the
    // process may still run, and the destructor ends it.
    for (int i = 0; i < 150; ++i) {
        std::string info;
        if (run_program({"pactl", "info"}, &info) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace fake_audio
