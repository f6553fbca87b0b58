// tessivane-cmd: the JSON answer on standard output with status 0, the error on standard error
// with status 1, against an empty application folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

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

}  // namespace
