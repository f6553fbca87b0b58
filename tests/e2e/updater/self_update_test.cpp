// The self-update as a user meets it: an installed copy of the program, built to ask a local
// update feed (port 18790 on a loopback address of its build folder's own) and to trust a key made in the build folder, finds a forced
// update at start, downloads and verifies it, swaps its own files (another program's file in its
// folder and a user's backup beside it stay) and restarts from the new ones; a tampered package
// leaves the old program running and says so in a dialog that can try again.
#include "support/app_process.hpp"
#include "support/fake_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include <cstdlib>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::FakeReply;

namespace {

const fs::path SOURCE = TESSIVANE_SOURCE_DIR;
const fs::path PROGRAM = fs::path(TESSIVANE_BINARY_DIR) / "tests" / "tessivane-update-test";
const fs::path KEY_DIR = TESSIVANE_UPDATE_KEY_DIR;
// The forced dialog's title and the installed dialog's, in the page's default language; and the
// title of a failed install's.
constexpr const char* FORCED_TITLE = "必须更新";
constexpr const char* INSTALL_FAILED_TITLE = "更新失败";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool sh(const std::string& cmd) { return support::run_output(cmd + " 2>&1").has_value(); }

// The window of the dialog with that title once it shows; "" when none showed.
std::string find_dialog(const std::string& title) {
    std::string id;
    support::poll_until(support::STEP_LIMIT, [&] {
        auto out = support::run_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null");
        id = out ? out->substr(0, out->find('\n')) : "";
        return !id.empty();
    });
    return id;
}

// Presses Enter in the dialog with that title once it shows; false when none showed.
bool confirm_dialog(const std::string& title) {
    const std::string id = find_dialog(title);
    if (id.empty()) return false;
    sh("xdotool windowactivate --sync " + id + " || xdotool windowfocus --sync " + id);
    return sh("xdotool key --clearmodifiers Return");
}

struct SelfUpdate : ::testing::Test {
    fs::path root;
    test::FakeService feed{TESSIVANE_UPDATE_FEED_ADDRESS, 18790};
    fs::path install, package;
    std::string signature;

    void SetUp() override {
        // The program inherits what the test holds open, the feed's listening socket among it, and
        // its web processes outlive it for a while: the next test's feed could not take the port.
        for (const auto& e : fs::directory_iterator("/proc/self/fd"))
            if (int fd = std::atoi(e.path().filename().c_str()); fd > 2) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        char tmpl[] = "/tmp/tessivane-e2e-update-XXXXXX";
        root = ::mkdtemp(tmpl);
        install = root / "tessivane";
        // The installed copy.
        ASSERT_TRUE(support::run_output((SOURCE / "scripts/package").string() + " " + install.string() + " --exe " +
                                        PROGRAM.string()))
            << "scripts/package failed";
        // The newer version: the same program with a marker beside it.
        fs::path next = root / "next";
        fs::copy(install, next, fs::copy_options::recursive);
        std::ofstream(next / "marker") << "new";
        std::ofstream(next / "tessivane.files", std::ios::app) << "marker\n";
        package = root / "update.zip";
        ASSERT_TRUE(sh("cd " + next.string() + " && zip -qr " + package.string() + " ."));
        ASSERT_TRUE(sh("minisign -S -s " + (KEY_DIR / "k.key").string() + " -m " + package.string() +
                       " -t 'timestamp:1765843200\tfile:update.zip\tversion:0.5.0'"));
        signature = slurp(package.string() + ".minisig");
    }
    void TearDown() override {
        feed.stop();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // A forced 0.5.0 until the package has been fetched once, nothing newer afterwards.
    void publish(const std::string& bytes) {
        feed.serve_file("/update.zip", bytes);
        nlohmann::json release = {{"version", "0.5.0"}, {"notes", "e2e"}, {"pub_date", "2026-12-16T00:00:00Z"},
                                  {"force", true}, {"url", feed.base_url() + "/update.zip"}, {"signature", signature}};
        feed.route("GET", "/api/v1/desktop/updates", [this, release](const test::FakeRequest&) {
            if (feed.count("GET", "/update.zip") > 0) return FakeReply::empty(204);
            return FakeReply::json(200, release.dump());
        });
    }

    std::string exe_of(pid_t pid) {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    }
};

TEST_F(SelfUpdate, ForcedUpdateSwapsItsFilesAndRestartsFromThem) {
    std::ofstream(install / "other-program") << "theirs";
    fs::create_directory(root / "tessivane.old-my-backup");
    std::ofstream(root / "tessivane.old-my-backup" / "tessivane") << "backup";
    publish(slurp(package));
    support::ProgramEnv env(install / "tessivane");
    support::Program p(env);
    ASSERT_TRUE(confirm_dialog(FORCED_TITLE)) << "no forced update dialog";
    ASSERT_TRUE(p.wait_for_log("APP", "update 0.5.0 installed", 60s));
    ASSERT_TRUE(confirm_dialog(FORCED_TITLE)) << "no installed dialog";
    // The same process runs the new program: its executable now lies in the swapped-in folder.
    ASSERT_TRUE(support::poll_until(support::STEP_LIMIT, [&] {
        return exe_of(p.pid()) == (install / "tessivane").string() && fs::exists(install / "marker");
    })) << exe_of(p.pid());
    EXPECT_EQ(slurp(install / "marker"), "new");
    ASSERT_TRUE(support::alive(p.pid()));
    // The second run removes the folder the update set aside, and nothing else.
    EXPECT_TRUE(support::poll_until(support::STEP_LIMIT, [&] {
        for (const auto& e : fs::directory_iterator(install))
            if (e.path().filename().string().starts_with(".tessivane-old-")) return false;
        return true;
    }));
    EXPECT_EQ(slurp(install / "other-program"), "theirs");
    EXPECT_EQ(slurp(root / "tessivane.old-my-backup" / "tessivane"), "backup");
}

TEST_F(SelfUpdate, TamperedPackageLeavesTheOldFolderRunning) {
    std::string bytes = slurp(package);
    bytes[bytes.size() / 2] ^= 0x01;
    publish(bytes);
    support::ProgramEnv env(install / "tessivane");
    support::Program p(env);
    ASSERT_TRUE(confirm_dialog(FORCED_TITLE));
    ASSERT_TRUE(p.wait_for_log("APP", "update package refused", 60s));
    // The failure is shown as a failed install; its OK button tries the same release again.
    ASSERT_TRUE(confirm_dialog(INSTALL_FAILED_TITLE)) << "no error dialog";
    EXPECT_TRUE(support::poll_until(support::STEP_LIMIT, [&] { return feed.count("GET", "/update.zip") == 2; }));
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(support::alive(p.pid()));
    EXPECT_FALSE(fs::exists(install / "marker"));
    EXPECT_EQ(exe_of(p.pid()), (install / "tessivane").string());
}

// The build's own program is no installation the package made: it refuses before it fetches or
// moves anything, and says so in the failed install's dialog.
TEST_F(SelfUpdate, ARunFromTheBuildFolderNeverUpdatesItself) {
    publish(slurp(package));
    support::ProgramEnv env(PROGRAM);
    support::Program p(env);
    ASSERT_TRUE(confirm_dialog(FORCED_TITLE)) << "no forced update dialog";
    ASSERT_TRUE(p.wait_for_log("APP", "self-update refused: no list of the installation's files", 60s));
    EXPECT_NE(find_dialog(INSTALL_FAILED_TITLE), "") << "no failed install dialog";
    EXPECT_NE(p.log_message("APP", "update install failed: ").find("update it the way it was installed"), std::string::npos);
    EXPECT_EQ(feed.count("GET", "/update.zip"), 0u);
    for (const auto& e : fs::directory_iterator(PROGRAM.parent_path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tessivane-")) << e.path();
    EXPECT_TRUE(support::alive(p.pid()));
}

}  // namespace
