// tessivane-cmd: the JSON answer on standard output with status 0, the error on standard error
// with status 1, against an empty application folder, also when the reader of either is gone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Outcome {
    int status;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Outcome run_cmd(const fs::path& appdata, const std::string& args) {
    fs::path out = appdata / "out.txt", err = appdata / "err.txt";
    std::string line = "APPDATA='" + appdata.string() + "' '" TESSIVANE_BINARY_DIR "/tessivane-cmd' " + args + " >'" +
                       out.string() + "' 2>'" + err.string() + "'";
    int rc = std::system(line.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, slurp(out), slurp(err)};
}

TEST(TessivaneCmd, GetSettingsInAnEmptyFolderAndAnUnknownName) {
    fs::path dir = fs::temp_directory_path() / ("tessivane-cmd-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);

    Outcome r = run_cmd(dir, "get_settings");
    ASSERT_EQ(r.status, 0) << r.err;
    auto value = nlohmann::json::parse(r.out);
    EXPECT_EQ(r.out, value.dump() + "\n");  // compact, keys sorted
    EXPECT_EQ(value["subtitle_window"], (nlohmann::json{{"height", 120}, {"width", 1000}}));
    EXPECT_EQ(value["language"], "zh-CN");
    EXPECT_TRUE(fs::exists(dir / "com.tessivane.desktop" / "config" / "settings.json"));

    r = run_cmd(dir, "nope");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Command nope not found\n"), std::string::npos) << r.err;

    r = run_cmd(dir, "set_window_locked '{\"locked\":1}'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid args `locked` for command `set_window_locked`"), std::string::npos) << r.err;
    fs::remove_all(dir);
}

// The tool's output to a pipe whose reader is gone: the writes fail, and the status is still the
// command's own, not a death by SIGPIPE.
TEST(TessivaneCmd, AGoneReaderLeavesTheStatusAsItIs) {
    fs::path dir = fs::temp_directory_path() / ("tessivane-cmd-pipe-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct Case {
        const char* command;
        int closed_stream;  // the one written to the pipe without a reader
        int status;
    };
    for (const Case& c : {Case{"nope", 2, 1}, Case{"get_settings", 1, 0}}) {
        SCOPED_TRACE(c.command);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::close(fds[0]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], c.closed_stream);
        posix_spawn_file_actions_addopen(&actions, 3 - c.closed_stream, "/dev/null", O_WRONLY, 0);
        // The test runner may ignore SIGPIPE itself; the tool must start with the default.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &pipe_signal);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
        const std::string appdata = "APPDATA=" + dir.string();
        char* argv[] = {const_cast<char*>(TESSIVANE_BINARY_DIR "/tessivane-cmd"), const_cast<char*>(c.command), nullptr};
        char* envp[] = {const_cast<char*>(appdata.c_str()), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, &attr, argv, envp), 0);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[1]);
        int rc = 0;
        ASSERT_EQ(::waitpid(pid, &rc, 0), pid);
        EXPECT_FALSE(WIFSIGNALED(rc)) << "ended by signal " << WTERMSIG(rc);
        ASSERT_TRUE(WIFEXITED(rc));
        EXPECT_EQ(WEXITSTATUS(rc), c.status);
    }
    fs::remove_all(dir);
}

}  // namespace
