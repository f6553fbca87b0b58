// Crash reporting end to end: the real program, killed by SIGSEGV on its main thread, leaves a
// crash file; the next start sends it as one envelope to the fake report server named by
// SENTRY_DSN and removes it. Switched off, or with a blank or unparsable address, nothing is sent
// and the program starts as usual.
#include "support/app_process.hpp"
#include "support/fake_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* BINARY = TESSIVANE_BINARY_DIR "/tessivane";
constexpr const char* COMMAND_TOOL = TESSIVANE_BINARY_DIR "/tessivane-cmd";
// The 42 is the last part of the address that dsn() builds; the two must change together.
constexpr const char* ENVELOPE_PATH = "/api/42/envelope/";

// A folder that cannot be opened gives an empty list, not an exception. The size check keeps
// size() - 5 from wrapping round.
std::vector<fs::path> crash_files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("crash-", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".dump")
            out.push_back(it->path());
    }
    return out;
}

// Counts over the whole log of the folder, to which every start in it adds, so a second start
// raises the number instead of beginning at 0.
size_t count_records(const support::ProgramEnv& env, const std::string& tag, const std::string& prefix) {
    size_t n = 0;
    for (const auto& r : support::read_log(env.app_dir())) n += r.tag == tag && r.message.rfind(prefix, 0) == 0;
    return n;
}

// Waits until the n-th start in this folder has finished its start-up.
void wait_started(const support::ProgramEnv& env, const support::Program& p, size_t n) {
    // A start counts as finished with either message, so a machine where the shortcut cannot be
    // registered passes too. n is cumulative: 1 for the first program of a test, 2 for the second.
    ASSERT_TRUE(support::poll_until(support::START_LIMIT, [&] {
        return count_records(env, "HOTKEY", "registered 'Ctrl+Shift+L' for ToggleLock") +
                   count_records(env, "HOTKEY", "startup shortcut registration degraded: ") >=
               n;
    })) << "program did not finish its start-up; see " << p.stderr_path();
}

// SIGSEGV to the main thread (whose thread id is the process id), as a fault there would raise.
void crash(support::Program& p) {
    // tgkill names the thread; a plain kill could be delivered to any thread that does not block
    // the signal.
    ASSERT_EQ(::syscall(SYS_tgkill, p.pid(), p.pid(), SIGSEGV), 0);
    ASSERT_TRUE(support::poll_until(support::STEP_LIMIT, [&] {
        p.wait_exit(100ms);
        return p.exited();
    }));
}

// Both programs of a test run in the one env folder, so the second finds the log, settings and
// crash file the first left. The environment has to be set before a Program is made, as a running
// process does not see later changes.
class CrashReportTest : public ::testing::Test {
protected:
    CrashReportTest() : env(BINARY) {
        server.route("POST", ENVELOPE_PATH, test::FakeReply::json(200, R"({"id":"x"})"));
    }
    ~CrashReportTest() override { server.stop(); }

    void use_dsn(const std::string& dsn) {
        // Drops an earlier entry first, so a test can call this twice and leave just one
        // SENTRY_DSN.
        env.env.erase(std::remove_if(env.env.begin(), env.env.end(), [](auto& kv) { return kv.first == "SENTRY_DSN"; }),
                      env.env.end());
        env.env.emplace_back("SENTRY_DSN", dsn);
    }
    std::string dsn() const { return "http://publickey@127.0.0.1:" + std::to_string(server.port()) + "/42"; }
    // Switches crash reports off the way the settings page does.
    void switch_off() {
        ASSERT_TRUE(support::run_output("APPDATA=" + env.appdata().string() + " " + COMMAND_TOOL +
                                        " save_settings '{\"settings\":{\"crash_reports_enabled\":false}}' >/dev/null 2>&1"));
    }
    // The name fits the pattern crash_files() looks for, so the tests can tell whether the program
    // left the file alone.
    void leave_crash_file() {
        fs::create_directories(env.app_dir());
        std::ofstream(env.app_dir() / "crash-1-1.dump") << "tessivane-crash 1\nsignal 11\ntime 1\nframe 0x1\nmaps\n";
    }

    test::FakeService server;
    support::ProgramEnv env;
};

TEST_F(CrashReportTest, TheNextStartSendsOneEnvelopeAndRemovesTheCrashFile) {
    use_dsn(dsn());
    pid_t crashed_pid;
    {
        support::Program first(env, "first");
        wait_started(env, first, 1);
        EXPECT_TRUE(first.wait_for_log("SENTRY", "initializing crash reporting", 1s));
        // Kept for the event check: the report is sent by the second process but must name the
        // thread of the first.
        crashed_pid = first.pid();
        crash(first);
    }
    ASSERT_EQ(crash_files(env.app_dir()).size(), 1u);
    // The crashing process itself sends nothing; it only leaves the file.
    EXPECT_EQ(server.count("POST", ENVELOPE_PATH), 0u);

    support::Program second(env, "second");
    ASSERT_TRUE(support::poll_until(support::START_LIMIT, [&] { return server.count("POST", ENVELOPE_PATH) >= 1; }))
        << "no envelope; see " << second.stderr_path();
    // The server counts the request before the program has its reply, so the file's removal is
    // checked only after this line is logged.
    ASSERT_TRUE(second.wait_for_log("SENTRY", "crash report sent: "));
    EXPECT_TRUE(crash_files(env.app_dir()).empty());
    wait_started(env, second, 2);
    EXPECT_EQ(server.count("POST", ENVELOPE_PATH), 1u);

    const test::FakeRequest r = server.requests().back();
    EXPECT_EQ(r.header("content-type"), "application/x-sentry-envelope");
    EXPECT_NE(r.header("x-sentry-auth").value_or("").find("sentry_key=publickey"), std::string::npos);
    std::vector<std::string> lines;
    // Only text ended by a newline counts as a line: "a\nb\nc\n" gives three, "a\nb\nc" two. The
    // three are the envelope header, the item header and the event.
    for (size_t at = 0, nl; (nl = r.body.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(r.body.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 3u) << r.body.substr(0, 400);
    const json event = json::parse(lines[2]);
    EXPECT_EQ(event["release"], "tessivane-desktop@0.4.53");
    const json& ex = event["exception"]["values"][0];
    EXPECT_EQ(ex["type"], "SIGSEGV");
    EXPECT_EQ(ex["thread_id"], crashed_pid);
    const json& frames = ex["stacktrace"]["frames"];
    ASSERT_GE(frames.size(), 3u) << frames.dump();
    bool main_frame = false;
    // Frames without a function or package count as "" and do not match. canonical() resolves
    // links in the build path, so the comparison is with the real location of the binary.
    for (const json& f : frames)
        main_frame = main_frame || (f.value("function", "") == "main" && f.value("package", "") == fs::canonical(BINARY).string());
    EXPECT_TRUE(main_frame) << frames.dump(1);
    EXPECT_FALSE(event["breadcrumbs"]["values"].empty());
    EXPECT_LE(event["breadcrumbs"]["values"].size(), 100u);
}

TEST_F(CrashReportTest, SwitchedOffNothingIsWrittenOrSent) {
    use_dsn(dsn());
    switch_off();
    {
        support::Program first(env, "first");
        wait_started(env, first, 1);
        EXPECT_TRUE(first.wait_for_log("SENTRY", "crash reports disabled by user setting, skipping sentry init", 1s));
        crash(first);
    }
    EXPECT_TRUE(crash_files(env.app_dir()).empty());

    leave_crash_file();  // from an earlier run with reports on
    support::Program second(env, "second");
    wait_started(env, second, 2);
    // That nothing is sent cannot be waited for, so a late report gets a second to turn up.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_EQ(crash_files(env.app_dir()).size(), 1u);
}

TEST_F(CrashReportTest, BlankOrUnparsableAddressSendsNothingAndStartsAsUsual) {
    // With a crash file waiting there is something to send, so zero requests means that the
    // address stopped it.
    leave_crash_file();
    use_dsn("   ");
    {
        support::Program blank(env, "blank");
        wait_started(env, blank, 1);
        EXPECT_EQ(blank.log_message("SENTRY", "initializing crash reporting"), "");
    }
    use_dsn("not a dsn");
    {
        support::Program bad(env, "bad");
        // 2, because the blank start has already logged its own registration in this folder.
        wait_started(env, bad, 2);
        EXPECT_EQ(bad.log_message("SENTRY", "crash reporting off: invalid SENTRY_DSN: "),
                  "crash reporting off: invalid SENTRY_DSN: blank or control character in the address");
    }
    EXPECT_EQ(server.requests().size(), 0u);
    // Neither start may use up the report: the file is still there for a later one with a working
    // address.
    EXPECT_EQ(crash_files(env.app_dir()).size(), 1u);
}

}  // namespace
