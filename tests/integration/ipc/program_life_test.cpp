// The backend's life is the program's: the real program ended by kill -9 leaves no backend, and
// one whose display goes away ends through its clean-up, which stops the backend first.
#include "support/app_process.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Each test starts the real program, learns the pid of its backend, takes something away and then
// checks which processes are left. With SIGKILL no handler or destructor of the program can run,
// so the backend has to end without its help. With the private Xvfb killed, the program has to
// exit by itself with status 1 and log its clean-up. Both tests need the backend's pid beforehand,
// because the checks afterwards are made on that pid.
constexpr const char* BINARY = TESSIVANE_BINARY_DIR "/tessivane";

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Waits until the program's backend runs; its pid.
pid_t running_backend(support::Program& p) {
    pid_t backend = 0;
    support::poll_until(support::START_LIMIT, [&] {
        backend = p.backend_pid();
        return backend > 0 && support::alive(backend);
    });
    // When the wait runs out, this is the pid the last poll read; the callers assert that it is
    // above 0.
    return backend;
}

TEST(ProgramLife, KillNineLeavesNoBackend) {
    support::ProgramEnv env(BINARY);
    support::Program p(env);
    const pid_t backend = running_backend(p);
    ASSERT_GT(backend, 0) << "no backend started; see " << p.stderr_path();
    p.send_signal(SIGKILL);
    // A process ended by a signal has no exit status, hence nullopt and not a number.
    ASSERT_EQ(p.wait_exit(), std::nullopt);
    EXPECT_TRUE(support::poll_until(10s, [&] { return !support::alive(backend); }))
        << "backend pid=" << backend << " outlived the program";
}

// A private X server of this test's own, which it can take away.
class OwnDisplay {
public:
    OwnDisplay() {
        // Tries :90 to :189 and stops at the first server that is up. A negative pid_ means none
        // is, which end() restores after a failed start, so the loop then goes on to the next
        // number.
        for (int n = 90; n < 190 && pid_ < 0; ++n) {
            // Either file marks the number as taken.
            if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) || fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            name_ = ":" + std::to_string(n);
            std::string display = name_;
            // posix_spawnp wants pointers to mutable char, so the arguments are arrays and not
            // literals.
            char xvfb[] = "Xvfb", screen[] = "-screen", zero[] = "0", size[] = "1280x800x24", nolisten[] = "-nolisten",
                 tcp[] = "tcp";
            char* argv[] = {xvfb, display.data(), screen, zero, size, nolisten, tcp, nullptr};
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
            pid_t pid = -1;
            if (posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv, environ) == 0) pid_ = pid;
            posix_spawn_file_actions_destroy(&actions);
            // The server accepts clients once its socket exists; a pid alone would be too early.
            if (pid_ > 0 && !support::poll_until(20s, [&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); })) {
                end();
            }
        }
    }
    ~OwnDisplay() { end(); }
    const std::string& name() const { return name_; }
    bool up() const { return pid_ > 0; }
    void end() {
        // The test calls end() and the destructor calls it again, so the second call must do
        // nothing.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int st;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }

private:
    std::string name_;
    pid_t pid_ = -1;
};

TEST(ProgramLife, DisplayGoingAwayEndsThroughTheCleanUp) {
    OwnDisplay display;
    ASSERT_TRUE(display.up()) << "no X server could be started";
    support::ProgramEnv env(BINARY);
    env.env = {{"DISPLAY", display.name()}};
    support::Program p(env);
    const pid_t backend = running_backend(p);
    ASSERT_GT(backend, 0) << "no backend started; see " << p.stderr_path();
    ASSERT_TRUE(p.wait_for_log("APP", "python backend started, pid="));

    display.end();
    EXPECT_EQ(p.wait_exit(), std::optional<int>(1)) << text_of(p.stderr_path());
    EXPECT_TRUE(p.wait_for_log("APP", "exit requested, cleaning up python backend", 1s));
    EXPECT_EQ(p.log_message("APP", "killing python backend pid="), "killing python backend pid=" + std::to_string(backend));
    // Checked once, without polling: the clean-up stops the backend before the program exits.
    EXPECT_FALSE(support::alive(backend));
}

}  // namespace
