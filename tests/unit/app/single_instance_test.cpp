// The instance lock and hand-over: the second claim reaches the first through its socket.
#include "platform/shell/single_instance.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tessivane-instance-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the GLib default context until `done` or 10 s pass.
    template <typename F>
    void pump_until(F done) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline)
            g_main_context_iteration(nullptr, FALSE) || (g_usleep(2000), true);
    }

    fs::path dir;
};

TEST_F(SingleInstanceTest, SecondClaimHandsItsCommandLineToTheFirst) {
    auto first = shell::claim_single_instance(dir, "app", {{"tessivane"}, "/"});
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(first.value());
    std::optional<shell::SecondStart> got;
    first.value()->listen([&](const shell::SecondStart& s) { got = s; });

    auto second = std::async(std::launch::async, [&] {
        return shell::claim_single_instance(dir, "app", {{"tessivane", "--x", "\xff"}, "/home/u"});
    });
    pump_until([&] { return got.has_value(); });
    auto result = second.get();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_FALSE(result.value());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args.size(), 3u);
    EXPECT_EQ(got->args[1], "--x");
    EXPECT_EQ(got->cwd, "/home/u");
}

TEST_F(SingleInstanceTest, StaleSocketOfAGoneInstanceIsReplaced) {
    std::ofstream(dir / "app.sock") << "left over";
    auto first = shell::claim_single_instance(dir, "app", {{}, "/"});
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(first.value());
    first.value().reset();  // released: the next claim is first again
    auto again = shell::claim_single_instance(dir, "app", {{}, "/"});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again.value());
}

TEST_F(SingleInstanceTest, LockHolderThatNeverAnswersIsAnErrorAfterTheWait) {
    auto first = shell::claim_single_instance(dir, "app", {{}, "/"});
    ASSERT_TRUE(first.ok());
    // Never listened to: the main context is not run, so the hand-over gets no acknowledgement.
    shell::SingleInstanceTimings quick{200ms, 200ms, 200ms};
    auto second = shell::claim_single_instance(dir, "app", {{}, "/"}, quick);
    ASSERT_FALSE(second.ok());
    EXPECT_NE(second.error().find("acknowledgement"), std::string::npos) << second.error();
}

TEST_F(SingleInstanceTest, FolderOfAnotherKindIsRefused) {
    fs::path file = dir / "plain";
    std::ofstream(file) << "x";
    auto r = shell::claim_single_instance(file, "app", {{}, "/"});
    EXPECT_FALSE(r.ok());
}

}  // namespace
