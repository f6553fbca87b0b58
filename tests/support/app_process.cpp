// Starting, watching and stopping the real program for the start-up tests.
#include "support/app_process.hpp"

#include "support/app_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace support {

void poll_sleep() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// Blocks until the command ends. Any status but 0 discards what was printed, so a grep without a
// match gives nothing, while a command that succeeds silently gives an empty string.
std::optional<std::string> run_output(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    if (status != 0) return std::nullopt;
    return out;
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The line reads "pid (name) state ...", and the name may itself hold spaces and parentheses.
    // Searching from the end finds the real close: in "42 (a) b) S 1" the state is two characters
    // after the last one.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<pid_t> web_processes(pid_t program) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // Entries that are not processes, and processes that ended since the listing, have no
        // readable stat line and are skipped.
        if (!std::getline(stat, line)) continue;
        // The pid stands before the first parenthesis and the state and parent pid after the last
        // one, whatever the name contains.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        // The kernel keeps 15 characters of a name.
        if (parent == program && state != 'Z' && line.substr(open + 1, close - open - 1) == "WebKitWebProces")
            out.push_back(static_cast<pid_t>(std::stol(line.substr(0, open))));
    }
    return out;
}

// Words are split at white space, so key must include the colon. "VmRSS:   5120 kB" gives 5120,
// with the unit left unread.
std::optional<long> proc_status_number(pid_t pid, std::string_view key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string name; status >> name;) {
        if (name == key) {
            long value = 0;
            status >> value;
            return value;
        }
        // Skips the rest of the line, so that the next word read is again the name at the start of
        // a line.
        status.ignore(1 << 12, '\n');
    }
    return std::nullopt;
}

long resident_kib(pid_t pid) { return proc_status_number(pid, "VmRSS:").value_or(0); }

// Both folders lie under root_, so the destructor removes everything with one call.
ProgramEnv::ProgramEnv(fs::path binary) : binary_(std::move(binary)), root_(make_temp_dir("tessivane-program")) {
    appdata_ = root_ / "appdata";
    runtime_ = root_ / "run";
    fs::create_directories(appdata_);
    fs::create_directories(runtime_);
    // A runtime folder has to be accessible to its owner alone, whatever the umask made of it.
    fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
}

ProgramEnv::~ProgramEnv() {
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void ProgramEnv::write_settings(const std::string& json_text) {
    fs::create_directories(settings_path().parent_path());
    // Replaces any earlier text. The temporary stream closes at the end of the statement, so the
    // file is complete before a program is started.
    std::ofstream(settings_path()) << json_text;
}

// Keeps a reference to env, not a copy: the ProgramEnv must outlive the Program, whose destructor
// still reads the log through it.
Program::Program(const ProgramEnv& env, const std::string& name) : env_(env) {
    const std::string binary = env.binary().string();
    stderr_path_ = env.appdata() / (name + ".stderr");

    std::vector<std::string> vars;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The program gets a private XDG_RUNTIME_DIR, where no sound server listens, so the test's own
    // socket is named outright: /run/user/1000 becomes unix:/run/user/1000/pulse/native.
    const std::string pulse = runtime ? std::string("unix:") + runtime + "/pulse/native" : "";
    // The extra variables replace those of the same name.
    auto extra = [&](const std::string& v) {
        for (const auto& kv : env.env)
            if (v.rfind(kv.first + "=", 0) == 0) return true;
        return false;
    };
    // Drops the variables that are set anew below, since a name listed twice would leave it open
    // which value the program sees.
    for (char** e = environ; *e; ++e) {
        std::string v = *e;
        if (v.rfind("APPDATA=", 0) == 0 || v.rfind("XDG_RUNTIME_DIR=", 0) == 0 || v.rfind("PULSE_SERVER=", 0) == 0 ||
            extra(v))
            continue;
        vars.push_back(v);
    }
    vars.push_back("APPDATA=" + env.appdata().string());
    vars.push_back("XDG_RUNTIME_DIR=" + env.runtime_dir().string());
    if (!pulse.empty() && !extra("PULSE_SERVER=")) vars.push_back("PULSE_SERVER=" + pulse);
    for (const auto& [k, v] : env.env) vars.push_back(k + "=" + v);
    // envp points into the strings of vars, so vars must not change from here until the spawn. The
    // list ends with a null pointer.
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both streams are opened separately on one file. O_APPEND makes each write go to the end;
    // without it each stream would keep its own offset and overwrite the other. A later start with
    // the same name adds to the file.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // The program inherits nothing else of the test's (its fakes' listening sockets above all: the
    // program's web processes outlive it for a while and would keep their ports).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string arg0 = binary;
    char* argv[] = {arg0.data(), nullptr};
    started_ = std::chrono::steady_clock::now();
    // posix_spawn returns its error number directly. The file actions are freed before the check,
    // because the throw would skip anything after it.
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + binary);
}

namespace {

// What a program said before its test failed: the last records of its log and the end of its
// output, for the test's own output.
void show_program_tail(const std::filesystem::path& app_dir, const std::filesystem::path& output) {
    constexpr std::size_t RECORDS = 40, OUTPUT_BYTES = 4000;
    const auto records = read_log(app_dir);
    std::printf("--- the program's last %zu log records of %zu:\n", std::min(RECORDS, records.size()), records.size());
    // Starts at the first record when there are 40 or fewer; with 100 it starts at index 60.
    for (std::size_t i = records.size() > RECORDS ? records.size() - RECORDS : 0; i < records.size(); ++i)
        std::printf("[%s] %s %s\n", records[i].tag.c_str(), records[i].level.c_str(), records[i].message.c_str());
    std::ifstream in(output, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Cuts from the front, so the newest output is kept: of 10000 bytes the first 6000 go.
    if (text.size() > OUTPUT_BYTES) text.erase(0, text.size() - OUTPUT_BYTES);
    std::printf("--- the end of its output:\n%s\n---\n", text.c_str());
}

}  // namespace

Program::~Program() {
    // Runs before anything is killed, so that what is printed is the program's own end and not the
    // one forced below.
    if (::testing::Test::HasFailure()) {
        show_program_tail(env_.app_dir(), stderr_path_);
        // Whether it had ended by itself, and how: a hand-over to another instance, an error
        // exit, or a signal.
        int status = 0;
        // WNOHANG returns 0 at once while the program still runs. If wait_exit has already reaped
        // it there is nothing left to ask, and got stays 0.
        const pid_t got = reaped_ ? 0 : waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            // Once reaped, the pid may be given to another process, so this also keeps the kill
            // below from being sent.
            reaped_ = true;
            if (WIFEXITED(status)) std::printf("--- the program had ended with status %d\n", WEXITSTATUS(status));
            if (WIFSIGNALED(status)) std::printf("--- the program had ended by signal %d\n", WTERMSIG(status));
        } else if (got == 0 && !reaped_) {
            std::printf("--- the program was still running\n");
        } else if (got < 0) {
            // Not our child any more (reaped elsewhere): its pid may be another process's by now.
            std::printf("--- the program's end was not seen here: %s\n", std::strerror(errno));
            reaped_ = true;
        }
    }
    // Covers each backend the log names, including those from before a restart; the ones that have
    // already ended are sorted out by alive().
    const auto backends = backend_pids();
    if (!reaped_) {
        kill(pid_, SIGKILL);
        int status;
        // SIGKILL cannot be ignored, so this wait ends soon, and it leaves no zombie behind.
        waitpid(pid_, &status, 0);
    }
    for (pid_t backend : backends) {
        // A log line without a number gives pid 0, and kill(0) would hit the test's own process
        // group.
        if (backend > 0 && alive(backend)) {
            // The negative pid reaches the backend's children when it leads a process group. The
            // second kill covers a backend that does not lead one.
            kill(-backend, SIGKILL);
            kill(backend, SIGKILL);
        }
    }
}

std::string Program::log_message(const std::string& tag, const std::string& prefix) const {
    for (const auto& r : read_log(env_.app_dir()))
        if (r.tag == tag && r.message.rfind(prefix, 0) == 0) return r.message;
    return "";
}

// Reads the whole log on every pass, so a record written before the call counts too, even one from
// an earlier start in the same ProgramEnv.
bool Program::wait_for_log(const std::string& tag, const std::string& prefix, std::chrono::milliseconds limit) {
    return poll_until(limit, [&] {
        for (const auto& r : read_log(env_.app_dir()))
            if (r.tag == tag && r.message.rfind(prefix, 0) == 0) return true;
        return false;
    });
}

// atoi stops at the first character that is not a digit, so "python backend started, pid=4321"
// gives 4321 whatever follows it.
std::vector<pid_t> Program::backend_pids() const {
    const std::string prefix = "python backend started, pid=";
    std::vector<pid_t> out;
    for (const auto& r : read_log(env_.app_dir()))
        if (r.tag == "APP" && r.message.rfind(prefix, 0) == 0)
            out.push_back(static_cast<pid_t>(std::atoi(r.message.c_str() + prefix.size())));
    return out;
}

pid_t Program::backend_pid() const {
    auto pids = backend_pids();
    return pids.empty() ? 0 : pids.back();
}

// A program ended by a signal is reaped without a status, so the result is empty as it is after a
// timeout; exited() tells the two apart. Later calls return the stored status without waiting.
std::optional<int> Program::wait_exit(std::chrono::milliseconds limit) {
    if (!reaped_) {
        poll_until(limit, [&] {
            int status;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
            }
            return reaped_;
        });
    }
    return status_;
}

// Goes to the program's process alone, not to its group or its backends.
void Program::send_signal(int sig) { kill(pid_, sig); }

}  // namespace support
