// Saves from many processes at once through tessivane-cmd: every change survives, no save fails
// and no file is set aside.
#include "config/settings.hpp"
#include "support/config_sandbox.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

// Eight shell workers run side by side, and each starts tessivane-cmd once per save, so 800 saves
// compete for one settings file. The workers share nothing else: each has its own keys and its own
// error file. The parent reaps them all before it reads the error files, the saved settings and
// the folder.
extern char** environ;

namespace {

namespace fs = std::filesystem;

TEST(ConcurrentSaves, EightProcessesTimesAHundredSavesKeepEveryChange) {
    constexpr int kProcesses = 8;
    constexpr int kSaves = 100;
    test::ConfigSandbox box;  // APPDATA for the children too
    // Each worker saves its own keys, one tessivane-cmd per save.
    const std::string script =
        "i=0; while [ $i -lt " + std::to_string(kSaves) + " ]; do "
        "if ! out=$(\"$0\" save_settings \"{\\\"settings\\\":{\\\"p$1_$i\\\":$i}}\" 2>&1 >/dev/null); then "
        "echo \"save $i failed: $(printf '%s\\n' \"$out\" | tail -n 2)\" >>\"$2\"; fi; "
        "i=$((i+1)); done";
    std::vector<pid_t> workers;
    for (int p = 0; p < kProcesses; ++p) {
        std::string tool = TESSIVANE_BINARY_DIR "/tessivane-cmd", id = std::to_string(p);
        std::string errors = (box.root() / ("errors-" + id)).string();
        // After -c and the script, sh takes the tool as $0, the worker's number as $1 and the
        // error file as $2. Worker 3 in round 7 thus saves the key p3_7 with the value 7.
        const char* argv[] = {"sh", "-c", script.c_str(), tool.c_str(), id.c_str(), errors.c_str(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        workers.push_back(pid);
    }
    for (pid_t pid : workers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // The loop's last command is an assignment, so a failed save still ends in status 0 and
        // shows only in the error file.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    for (int p = 0; p < kProcesses; ++p)
        EXPECT_EQ(box.read(box.root() / ("errors-" + std::to_string(p))), "") << "worker " << p;
    fs::path dir = box.app_dir() / "config";
    auto saved = config::parse_settings(box.read(dir / "settings.json"));
    ASSERT_TRUE(saved.ok()) << saved.error();
    int missing = 0;
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kSaves; ++i) {
            // A key counts as missing when it is absent or holds another round's value.
            auto it = saved->extra.find("p" + std::to_string(p) + "_" + std::to_string(i));
            if (it == saved->extra.end() || it->second != i) ++missing;
        }
    EXPECT_EQ(missing, 0);
    for (const auto& e : fs::directory_iterator(dir)) {
        EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
}

}  // namespace
