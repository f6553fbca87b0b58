// The instance lock and hand-over: the second claim reaches the first through its socket, silent
// peers hold up neither the event loop nor a real second start, and the instance folder is one
// that no other user can have taken first.
#include "platform/shell/single_instance.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// A connection to the instance socket that sends nothing, or -1 when none could be made.
int silent_peer(const fs::path& socket_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True once the running side has closed the connection.
bool closed_by_peer(int fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST_F(SingleInstanceTest, SilentPeersHoldUpNeitherTheLoopNorASecondStart) {
    // Silent peers are given a minute each: a running side that waited for them in turn would keep
    // the second start waiting past its own limit.
    shell::SingleInstanceTimings timings{5s, 20s, 60s};
    auto first = shell::claim_single_instance(dir, "app", {{}, "/"}, timings);
    ASSERT_TRUE(first.ok()) << first.error();
    std::optional<shell::SecondStart> got;
    first.value()->listen([&](const shell::SecondStart& s) { got = s; });
    int ticks = 0;
    guint tick = g_timeout_add(
        10,
        [](gpointer n) -> gboolean {
            ++*static_cast<int*>(n);
            return G_SOURCE_CONTINUE;
        },
        &ticks);

    std::vector<int> silent;
    for (int i = 0; i < 5; ++i) silent.push_back(silent_peer(dir / "app.sock"));
    for (int fd : silent) ASSERT_GE(fd, 0);
    auto second = std::async(std::launch::async, [&] {
        return shell::claim_single_instance(dir, "app", {{"tessivane", "again"}, "/"}, timings);
    });
    pump_until([&] { return got.has_value() && ticks > 3; });
    auto result = second.get();
    ASSERT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->args.back(), "again");
    EXPECT_GT(ticks, 3);
    for (int fd : silent) EXPECT_FALSE(closed_by_peer(fd));  // still waited for, each on its own
    g_source_remove(tick);
    for (int fd : silent) ::close(fd);
}

TEST_F(SingleInstanceTest, SilentPeerIsDroppedAtItsLimitAndTheOldestMakesRoom) {
    shell::SingleInstanceTimings timings{5s, 20s, 300ms};
    auto first = shell::claim_single_instance(dir, "app", {{}, "/"}, timings);
    ASSERT_TRUE(first.ok()) << first.error();
    first.value()->listen([](const shell::SecondStart&) {});
    int one = silent_peer(dir / "app.sock");
    ASSERT_GE(one, 0);
    pump_until([&] { return closed_by_peer(one); });
    EXPECT_TRUE(closed_by_peer(one));
    ::close(one);

    timings.read_wait = 60s;
    first.value().reset();
    first = shell::claim_single_instance(dir, "app", {{}, "/"}, timings);
    ASSERT_TRUE(first.ok()) << first.error();
    first.value()->listen([](const shell::SecondStart&) {});
    std::vector<int> silent;
    for (size_t i = 0; i < shell::MAX_PENDING_HAND_OVERS + 2; ++i) {
        silent.push_back(silent_peer(dir / "app.sock"));
        ASSERT_GE(silent.back(), 0);
        pump_until([] { return !g_main_context_pending(nullptr); });
    }
    pump_until([&] { return closed_by_peer(silent[0]) && closed_by_peer(silent[1]); });
    EXPECT_TRUE(closed_by_peer(silent[0]));
    EXPECT_TRUE(closed_by_peer(silent[1]));
    for (size_t i = 2; i < silent.size(); ++i) EXPECT_FALSE(closed_by_peer(silent[i])) << i;
    for (int fd : silent) ::close(fd);
}

// Without XDG_RUNTIME_DIR the folder under /tmp has a name anyone can take first; what is not this
// user's own private folder is passed over, with why, for one inside the application folder.
TEST_F(SingleInstanceTest, InstanceFolderThatOthersCouldHoldIsPassedOver) {
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> runtime = saved ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("XDG_RUNTIME_DIR");
    const fs::path tmp = dir / "tmp";
    const fs::path shared = tmp / ("tessivane-" + std::to_string(::getuid()));
    const fs::path fallback = dir / "app" / "run";
    struct Case {
        std::string name;
        std::function<bool()> make;  // false: cannot be made here
        std::string why;             // empty: the folder under tmp is used
    };
    const Case cases[] = {
        {"missing: made 0700", [] { return true; }, ""},
        {"own, 0700", [&] { return fs::create_directory(shared) && ::chmod(shared.c_str(), 0700) == 0; }, ""},
        // Only root can give a folder away: as another user would have made it first.
        {"another user's",
         [&] {
             return fs::create_directory(shared) && ::chmod(shared.c_str(), 0700) == 0 &&
                    ::chown(shared.c_str(), 54321, 54321) == 0;
         },
         "belongs to another user (uid 54321)"},
        {"open to others", [&] { return fs::create_directory(shared) && ::chmod(shared.c_str(), 0777) == 0; },
         "is open to other users (mode 0777)"},
        {"a link to a private folder",
         [&] {
             fs::create_directory(dir / "elsewhere");
             ::chmod((dir / "elsewhere").c_str(), 0700);
             fs::create_directory_symlink(dir / "elsewhere", shared);
             return true;
         },
         "is a link"},
        {"a file", [&] { return static_cast<bool>(std::ofstream(shared) << "x"); }, "is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp);
        fs::remove_all(dir / "app");
        fs::create_directories(tmp);
        if (!c.make()) {
            std::printf("skipped: %s cannot be made here\n", c.name.c_str());
            continue;
        }
        auto found = shell::instance_dir(fallback, tmp);
        if (c.why.empty()) {
            EXPECT_EQ(found.dir, shared);
            EXPECT_TRUE(found.passed_over.empty());
        } else {
            EXPECT_EQ(found.dir, fallback);
            EXPECT_EQ(found.passed_over, std::vector<std::string>{shared.string() + " cannot be used: " + c.why});
        }
        struct stat st {};
        ASSERT_EQ(::lstat(found.dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        auto claim = shell::claim_single_instance(found.dir, "app", {{}, "/"});
        ASSERT_TRUE(claim.ok()) << claim.error();
        EXPECT_TRUE(claim.value());
    }

    // XDG_RUNTIME_DIR is held to the same rule.
    fs::create_directories(dir / "loose-run");
    ::chmod((dir / "loose-run").c_str(), 0777);
    ::setenv("XDG_RUNTIME_DIR", (dir / "loose-run").c_str(), 1);
    fs::remove_all(tmp);
    fs::create_directories(tmp);
    auto found = shell::instance_dir(fallback, tmp);
    EXPECT_EQ(found.dir, shared);
    EXPECT_EQ(found.passed_over,
              std::vector<std::string>{(dir / "loose-run").string() + " cannot be used: is open to other users (mode 0777)"});
    ::chmod((dir / "loose-run").c_str(), 0700);
    EXPECT_EQ(shell::instance_dir(fallback, tmp).dir, dir / "loose-run");

    if (runtime)
        ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(SingleInstanceTest, FolderOfAnotherKindIsRefused) {
    fs::path file = dir / "plain";
    std::ofstream(file) << "x";
    auto r = shell::claim_single_instance(file, "app", {{}, "/"});
    EXPECT_FALSE(r.ok());
}

}  // namespace
