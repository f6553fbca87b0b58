// open_log_folder with a stand-in xdg-open on PATH: the folder is created and handed over as one
// argument, without a shell; a missing xdg-open is reported.
#include "config/commands.hpp"
#include "support/config_sandbox.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

namespace {

namespace fs = std::filesystem;

class OpenLogFolder : public ::testing::Test {
protected:
    void SetUp() override {
        const char* p = std::getenv("PATH");
        saved_path = p ? p : "";
        bin = box.root() / "bin";
        fs::create_directories(bin);
    }
    void TearDown() override { ::setenv("PATH", saved_path.c_str(), 1); }

    test::ConfigSandbox box;
    fs::path bin;
    std::string saved_path;
};

TEST_F(OpenLogFolder, HandsTheFolderToXdgOpen) {
    auto out = box.root() / "args";
    box.write(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" + out.string() + ".tmp'\nmv '" +
                                    out.string() + ".tmp' '" + out.string() + "'\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);

    ASSERT_TRUE(config::open_log_folder().ok());
    auto dir = box.app_dir() / "logs";
    EXPECT_TRUE(fs::is_directory(dir));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(box.read(out), "1\n" + dir.string() + "\n");
    EXPECT_NE(box.log_text().find("[UI] INFO\nopened log folder: " + dir.string() + "\n"), std::string::npos);
}

// A missing opener, or one that cannot open the folder, is an error that names the folder.
TEST_F(OpenLogFolder, AnOpenerThatCannotOpenTheFolderIsAnErrorNamingIt) {
    auto dir = box.app_dir() / "logs";
    ::setenv("PATH", bin.c_str(), 1);
    auto r = config::open_log_folder();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "failed to open log folder " + dir.string() +
                             ": no program to open folders was found (xdg-open is not installed)");

    // xdg-open's own status when no file manager is set up.
    box.write(bin / "xdg-open", "#!/bin/sh\necho 'xdg-open: no method available' >&2\nexit 3\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    r = config::open_log_folder();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "failed to open log folder " + dir.string() + ": xdg-open exited with status 3");
}

}  // namespace
