// tessivane-cmd against files that are no files: FIFOs in the places of the settings file and the
// token files never hold the tool up; it answers with the defaults and without a token, and the
// log says why.
#include "config/settings.hpp"
#include "support/app_env.hpp"
#include "support/config_sandbox.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs the tool with its output in `out`; its exit status, or nothing when it is still running
// after a generous wait (it is then killed, with the FIFOs' other ends opened first).
std::optional<int> run_tool(const std::vector<std::string>& args, const fs::path& out, const std::vector<fs::path>& fifos) {
    std::vector<std::string> argv_text = {TESSIVANE_BINARY_DIR "/tessivane-cmd"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            for (const auto& f : fifos) {
                int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? std::optional<int>(WEXITSTATUS(status)) : std::nullopt;
}

TEST(HostileFilesTool, FifosInPlaceOfSettingsAndTokensHoldNothingUp) {
    test::ConfigSandbox box;  // APPDATA for the tool too
    const fs::path config = box.app_dir() / "config";
    fs::create_directories(config);
    const std::vector<fs::path> fifos = {config / "settings.json", config / "auth_token.dat",
                                         config / "refresh_token.dat"};
    for (const auto& f : fifos) ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << f;
    const fs::path out = box.root() / "answer.json";

    EXPECT_EQ(run_tool({"get_auth_token"}, out, fifos), std::optional<int>(0)) << "the tool did not end";
    EXPECT_EQ(nlohmann::json::parse(box.read(out), nullptr, false), nlohmann::json("")) << box.read(out);
    EXPECT_EQ(run_tool({"get_settings"}, out, fifos), std::optional<int>(0)) << "the tool did not end";
    auto answer = nlohmann::json::parse(box.read(out), nullptr, false);
    EXPECT_EQ(answer.value("language", ""), config::Settings{}.language) << box.read(out);

    const std::string log = box.log_text();
    EXPECT_NE(log.find("read " + fifos[0].string() + " failed (is a FIFO, not a regular file); quarantining to "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("DPAPI token load failed, trying keyring fallback: failed to read " + fifos[1].string() +
                       ": is a FIFO, not a regular file"),
              std::string::npos)
        << log;
    // The settings FIFO is set aside and a settings file takes its place.
    struct stat st {};
    ASSERT_EQ(::lstat(fifos[0].c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
