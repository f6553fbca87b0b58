// The real program started as a user would, for the start-up integration and end-to-end tests:
// its own binary, a fresh application folder and a private runtime folder, its log polled.
#pragma once

#include "support/app_env.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// Generous limits: CI machines are small and busy.
inline constexpr std::chrono::seconds START_LIMIT{60};
inline constexpr std::chrono::seconds STEP_LIMIT{30};

// Runs `cmd` through /bin/sh and gives its standard output; nothing when it fails.
std::optional<std::string> run_output(const std::string& cmd);

void poll_sleep();

// Polls `done` every 50 ms until it holds or `limit` passes.
template <typename F>
bool poll_until(std::chrono::milliseconds limit, F done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        poll_sleep();
    }
}

// A private application folder and runtime folder shared by one or more program starts.
class ProgramEnv {
public:
    // `binary`: the program to start (the build's tessivane).
    explicit ProgramEnv(std::filesystem::path binary);
    ~ProgramEnv();
    ProgramEnv(const ProgramEnv&) = delete;
    ProgramEnv& operator=(const ProgramEnv&) = delete;

    const std::filesystem::path& appdata() const { return appdata_; }
    std::filesystem::path app_dir() const { return appdata_ / "com.tessivane.desktop"; }
    std::filesystem::path settings_path() const { return app_dir() / "config" / "settings.json"; }
    const std::filesystem::path& runtime_dir() const { return runtime_; }
    const std::filesystem::path& binary() const { return binary_; }
    // Extra variables for every start (the backend stand-in's test behaviours, for example).
    std::vector<std::pair<std::string, std::string>> env;

    // Writes the settings file's text before the first start.
    void write_settings(const std::string& json_text);

private:
    std::filesystem::path binary_, root_, appdata_, runtime_;
};

class Program {
public:
    explicit Program(const ProgramEnv& env, const std::string& name = "program");
    ~Program();  // kills what is still running: the program and the backend it started
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    std::chrono::steady_clock::time_point started_at() const { return started_; }
    // True once desktop.log holds a record with the tag whose message starts with `prefix`.
    bool wait_for_log(const std::string& tag, const std::string& prefix,
                      std::chrono::milliseconds limit = STEP_LIMIT);
    // The message of the first such record, or "".
    std::string log_message(const std::string& tag, const std::string& prefix) const;
    // The pids of the backends the program logged as started (restarts add one each), and the
    // latest of them, or 0.
    std::vector<pid_t> backend_pids() const;
    pid_t backend_pid() const;
    // Waits for the program to end; its exit status, or nothing (killed by a signal or still running).
    std::optional<int> wait_exit(std::chrono::milliseconds limit = STEP_LIMIT);
    bool exited() const { return reaped_; }
    void send_signal(int sig);
    const std::filesystem::path& stderr_path() const { return stderr_path_; }

private:
    const ProgramEnv& env_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::optional<int> status_;
    std::chrono::steady_clock::time_point started_;
    std::filesystem::path stderr_path_;
};

// True while /proc lists the process and it is not a zombie.
bool alive(pid_t pid);

// The program's web processes: its children named WebKitWebProcess.
std::vector<pid_t> web_processes(pid_t program);
// The number after `key` ("VmRSS:", in KiB; "Threads:") in /proc/<pid>/status, or none when the
// process or its line is not there.
std::optional<long> proc_status_number(pid_t pid, std::string_view key);
// A process's resident memory in KiB, 0 when it cannot be read.
long resident_kib(pid_t pid);

}  // namespace support
