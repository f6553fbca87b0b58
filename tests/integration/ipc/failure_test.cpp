// The backend link when things go wrong: refused auth, crash, a backend that never listens, a
// silent one, one busy at its first client, one that closes, a stalled or hung one, one that dies
// soon after every start or after every trial, one that says why it could not start, and a
// listener that never answers.
#include "link_fixture.hpp"

#include "config/store.hpp"
#include "ipc/backend.hpp"
#include "platform/process.hpp"
#include "support/app_process.hpp"
#include "support/sanitizer.hpp"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

using test::ADDRESS_SANITIZER;

bool has_event(fake::FakeShell& shell, const std::string& name, const nlohmann::json& payload) {
    for (auto& e : shell.events(name))
        if (e.payload == payload) return true;
    return false;
}

long rss_kib() { return support::resident_kib(::getpid()); }

TEST_F(LinkTest, RefusedAuthIsAFailingBackend) {
    h.behaviour("REFUSE_AUTH", "1");
    h.timings.link_down_notice = ipc::Timings{}.link_down_notice;
    h.start();
    // The page hears of it at once, not when some link had answered first.
    ASSERT_TRUE(eventually([&] { return has_event(shell, "asr-connection", {{"state", "reconnecting"}}); }, 10s))
        << sandbox.log_text();
    ASSERT_TRUE(eventually([&] { return h.records("auth").size() >= 4; }, 60s)) << sandbox.log_text();
    auto attempts = h.records("auth");
    // A refused auth is no connection: the pause doubles from 100 ms (100, 200 ms) ...
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(attempts[i]["pid"], attempts[0]["pid"]);
        EXPECT_GE(attempts[i]["t"].get<double>() - attempts[i - 1]["t"].get<double>(), 0.1 * (1 << (i - 1))) << i;
    }
    // ... and the third refusal in a row replaces the backend.
    EXPECT_NE(attempts[3]["pid"], attempts[0]["pid"]);
    EXPECT_GE(log_count("closed by server: code=1008"), 3u);
    EXPECT_GE(log_count("python backend refused the auth 3 times in a row; attempting restart"), 1u);

    // Every replacement refuses too: the restart failures add up to the report.
    ASSERT_TRUE(eventually([&] { return !shell.events("backend-restart-failed").empty(); }, 120s))
        << sandbox.log_text();
    EXPECT_EQ(shell.events("backend-restart-failed").at(0).payload, (nlohmann::json{{"failures", 5}}));
    EXPECT_EQ(log_count("restarted python backend refused the auth before it had answered and stayed up 1s"), 5u);
    EXPECT_EQ(h.records("start").size(), 6u);
    EXPECT_FALSE(has_event(shell, "asr-connection", {{"state", "ok"}}));
}

TEST_F(LinkTest, SilentBackendIsToldToThePageAtOnce) {
    h.behaviour("SILENT", "1");
    h.timings.link_down_notice = ipc::Timings{}.link_down_notice;
    const auto started = std::chrono::steady_clock::now();
    h.start();
    ASSERT_TRUE(eventually([&] { return has_event(shell, "asr-connection", {{"state", "reconnecting"}}); }, 10s))
        << sandbox.log_text();
    EXPECT_GE(std::chrono::steady_clock::now() - started, ipc::Timings{}.link_down_notice);
    EXPECT_EQ(log_count("no backend link has answered for 5000 ms; telling the page"), 1u);
    // It is told before the link has given up on its idle time: one connection, still waiting.
    EXPECT_TRUE(eventually([&] { return auths() == 1; }, 20s)) << sandbox.log_text();
    EXPECT_EQ(h.records("connect").size(), 1u);
}

// As a backend that loads its speech model when its first client comes: its loop does nothing
// else for 45 s. With the real time limits it is waited for, not replaced.
TEST_F(LinkTest, BackendBusyAtItsFirstAuthIsKeptAndAnswers) {
    const ipc::Timings real;
    h.timings.connect_limit = real.connect_limit;
    h.timings.read_idle = real.read_idle;
    h.timings.link_down_notice = real.link_down_notice;
    h.timings.ping_interval = real.ping_interval;
    h.timings.usage_interval = real.usage_interval;
    h.timings.write_limit = real.write_limit;
    h.behaviour("FIRST_ANSWER_DELAY", "45");
    h.start();
    ASSERT_TRUE(eventually([&] { return h.records("busy").size() == 1; })) << sandbox.log_text();
    // Told while it is busy, and "ok" once it answers.
    ASSERT_TRUE(eventually([&] { return has_event(shell, "asr-connection", {{"state", "reconnecting"}}); }, 15s))
        << sandbox.log_text();
    ASSERT_TRUE(eventually([&] { return has_event(shell, "asr-connection", {{"state", "ok"}}); }, 90s))
        << sandbox.log_text();
    EXPECT_EQ(h.records("start").size(), 1u);
    EXPECT_EQ(h.records("connect").size(), 1u);  // the first connection is the one that answered
    EXPECT_EQ(log_count("does not answer"), 0u);
    EXPECT_TRUE(connected());
    EXPECT_TRUE(ipc::get_backend_running(*h.slot));
}

TEST_F(LinkTest, BackendThatWritesAReasonAndExitsHasItInTheLog) {
    h.behaviour("FAIL_AT_START", "ModuleNotFoundError: No module named 'speech_model'");
    h.timings.listen_probe = 300ms;
    h.start();
    ASSERT_TRUE(eventually([&] { return log_count("python backend| ModuleNotFoundError") >= 1; }, 30s))
        << sandbox.log_text();
    const pid_t first = h.records("start").at(0)["pid"].get<int>();
    EXPECT_EQ(log_count("python backend pid=" + std::to_string(first) + " exited (exit status 1); its last output:\n"),
              1u);
    EXPECT_EQ(log_count("python backend| stand-in backend starting on port " + std::to_string(h.port()) + "\n"), 1u);
    // Every restart fails alike and says so too.
    EXPECT_GE(log_count("python backend| ModuleNotFoundError: No module named 'speech_model'\n"), 1u);
    const std::string last = ipc::last_backend_exit(*h.link);
    EXPECT_NE(last.find("exited (exit status 1): "), std::string::npos) << last;
    EXPECT_NE(last.find("No module named 'speech_model'"), std::string::npos) << last;
}

TEST_F(LinkTest, CrashRestartsTheBackendOnANewPort) {
    h.behaviour("CRASH_ON_AUDIO", "1");
    h.behaviour("ONCE", (sandbox.root() / "crashed-once").string());
    h.start();
    ASSERT_TRUE(eventually([&] { return takes_audio(); })) << sandbox.log_text();
    const auto first = h.records("start").at(0);
    h.capture().send(test::tone_chunk(960, 0.5f));

    ASSERT_TRUE(eventually([&] { return auths() == 2; }, 60s)) << sandbox.log_text();
    auto second = h.records("start").at(1);
    EXPECT_NE(second["pid"], first["pid"]);
    EXPECT_NE(second["port"], first["port"]);
    const std::string url = "ws://127.0.0.1:" + std::to_string(second["port"].get<int>());
    EXPECT_EQ(ipc::ipc_url_for_testing(*h.link), url);
    EXPECT_EQ(config::load_settings().ipc.url, url);
    EXPECT_EQ(log_count("python backend process exited; attempting restart"), 1u);
    // Counted as successful once it has answered and stayed up.
    EXPECT_TRUE(eventually([&] { return log_count("python backend restarted successfully") == 1; }));
    EXPECT_EQ(h.backend_pid(), second["pid"].get<int>());
    EXPECT_TRUE(ipc::get_backend_running(*h.slot));
}

TEST_F(LinkTest, BackendThatNeverListensIsRestartedFiveTimesThenReported) {
    h.behaviour("EXIT_AT_START", "1");
    h.timings.listen_probe = 300ms;
    h.start();
    ASSERT_TRUE(eventually([&] { return !shell.events("backend-restart-failed").empty(); }, 60s))
        << sandbox.log_text();
    EXPECT_EQ(shell.events("backend-restart-failed").at(0).payload, (nlohmann::json{{"failures", 5}}));
    EXPECT_EQ(log_count("python backend restart failed (5/5)"), 1u);
    // From then on only connection attempts follow.
    const size_t attempts = log_count("connecting ws://");
    ASSERT_TRUE(eventually([&] { return log_count("connecting ws://") >= attempts + 3; }));
    EXPECT_EQ(shell.events("backend-restart-failed").size(), 1u);
    EXPECT_EQ(log_count("python backend process exited; attempting restart"), 5u);
    // The first start and five restarts; the last one may still be on its way up.
    EXPECT_TRUE(eventually([&] { return h.records("start").size() == 6; }));
    EXPECT_TRUE(eventually([&] { return !ipc::get_backend_running(*h.slot); }));
}

TEST_F(LinkTest, SilentBackendIsDroppedAfterTheIdleTime) {
    h.behaviour("SILENT", "1");
    h.timings.read_idle = 1s;
    h.start();
    // No audio and no commands flow, so only the reader can notice.
    ASSERT_TRUE(eventually([&] { return auths() >= 2; }, 60s)) << sandbox.log_text();
    EXPECT_GE(log_count("read idle 1s (no pong/subtitle) \u2014 treating as half-open, reconnecting"), 1u);
    auto starts = h.records("start");
    EXPECT_EQ(starts.size(), 1u);
    // A close frame (without status code) went out before the socket was shut.
    auto closed = h.records("closed");
    ASSERT_FALSE(closed.empty()) << sandbox.log_text();
    EXPECT_EQ(closed[0]["conn"], 1);
    EXPECT_EQ(closed[0]["code"], 1005);
    EXPECT_TRUE(h.records("dropped").empty());
}

TEST_F(LinkTest, CloseFromTheBackendIsLoggedWithItsCodeAndReason) {
    h.behaviour("CLOSE_AFTER", "0.3");
    h.start();
    ASSERT_TRUE(eventually([&] { return auths() >= 2; })) << sandbox.log_text();
    EXPECT_GE(log_count("closed by server: code=1001 reason=stand-in closing\n"), 1u);
    EXPECT_GE(log_count("command channel closed"), 1u);  // the writer stopped with the reader
}

TEST_F(LinkTest, StalledBackendLeavesMemoryFlatAndTheLinkRecovers) {
    h.timings.write_limit = 1s;
    h.timings.connect_limit = 2s;
    h.start();
    // Up and answered: the backend's "ok" has come.
    ASSERT_TRUE(eventually([&] { return has_event(shell, "asr-connection", {{"state", "ok"}}); }))
        << sandbox.log_text();
    const pid_t pid = h.backend_pid();
    const size_t up = shell.events("asr-connection").size();
    ASSERT_TRUE(process::send_signal(pid, SIGSTOP));

    // 300 s of stereo audio (about 115 MB) while the backend reads nothing.
    const long before = rss_kib();
    long peak = before;
    const auto chunk = test::tone_chunk(1920, 0.3f);
    for (int i = 0; i < 15000; ++i) {
        h.capture().send(audio::AudioChunk(chunk));
        if (i % 500 == 0) {
            std::this_thread::sleep_for(20ms);
            peak = std::max(peak, rss_kib());
        }
    }
    std::this_thread::sleep_for(200ms);
    peak = std::max(peak, rss_kib());
    // Under AddressSanitizer freed blocks wait in its quarantine, so RSS measures that, not the queue.
    if (!ADDRESS_SANITIZER) {
        EXPECT_LT(peak - before, 40 * 1024) << "RSS grew by " << (peak - before) << " KiB";
    }
    EXPECT_TRUE(eventually([&] { return log_count("websocket send failed") >= 1; }));
    EXPECT_TRUE(eventually([&] { return log_count(" oldest chunks") >= 1; }));
    // The writer's failure ended the reader too, long before its idle limit.
    EXPECT_TRUE(eventually([&] { return !connected(); }, 10s));
    EXPECT_EQ(log_count("read idle"), 0u);
    // The page hears that the link is down while it is.
    EXPECT_TRUE(eventually([&] {
        auto all = shell.events("asr-connection");
        return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(up, all.size())), all.end(),
                           [](auto& e) { return e.payload == nlohmann::json{{"state", "reconnecting"}}; });
    }, 10s));

    // One time-out is no hang: the same backend, awake again, is used again.
    const size_t events = shell.events("asr-connection").size();
    ASSERT_TRUE(process::send_signal(pid, SIGCONT));
    EXPECT_TRUE(eventually([&] { return auths() >= 2 && connected(); }, 60s)) << sandbox.log_text();
    EXPECT_EQ(h.records("start").size(), 1u);
    EXPECT_TRUE(eventually([&] {
        auto all = shell.events("asr-connection");
        return all.size() > events && all[events].payload == nlohmann::json{{"state", "ok"}};
    }));
}

TEST_F(LinkTest, HungBackendIsStoppedAndReplaced) {
    h.timings.read_idle = 1s;
    h.timings.connect_limit = 1s;
    // Shorter than the two handshakes that time out, however fast the restart is.
    h.timings.link_down_notice = 300ms;
    h.start();
    ASSERT_TRUE(eventually([&] { return has_event(shell, "asr-connection", {{"state", "ok"}}); }))
        << sandbox.log_text();
    const pid_t hung = h.backend_pid();
    const size_t before = shell.events("asr-connection").size();
    // Stopped with its socket open: the connection idles out and every new handshake times out.
    ASSERT_TRUE(process::send_signal(hung, SIGSTOP));

    ASSERT_TRUE(eventually([&] { return auths() == 2; }, 60s)) << sandbox.log_text();
    EXPECT_EQ(log_count("python backend does not answer (3 failed attempts in a row, nothing from it for "), 1u);
    EXPECT_EQ(log_count("restarting python backend: killing pid=" + std::to_string(hung)), 1u);
    EXPECT_FALSE(process::process_alive(hung));
    const auto second = h.records("start").at(1);
    EXPECT_NE(second["pid"], hung);
    EXPECT_EQ(h.backend_pid(), second["pid"].get<int>());
    // The page was told while the link was down, and again when it was back (the stopped
    // backend's own last words may still arrive first).
    EXPECT_TRUE(eventually([&] {
        auto all = shell.events("asr-connection");
        auto told = std::find_if(all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end(),
                                 [](auto& e) { return e.payload == nlohmann::json{{"state", "reconnecting"}}; });
        return told != all.end() && std::any_of(told + 1, all.end(), [](auto& e) {
                   return e.payload == nlohmann::json{{"state", "ok"}};
               });
    })) << sandbox.log_text();
    EXPECT_TRUE(eventually([&] { return log_count("python backend restarted successfully") == 1; }));
}

TEST_F(LinkTest, SilentBackendIsRestartedUntilTheFailureIsReported) {
    h.behaviour("SILENT", "1");
    h.timings.read_idle = 500ms;
    h.start();
    ASSERT_TRUE(eventually([&] { return !shell.events("backend-restart-failed").empty(); }, 120s))
        << sandbox.log_text();
    EXPECT_EQ(shell.events("backend-restart-failed").at(0).payload, (nlohmann::json{{"failures", 5}}));
    EXPECT_EQ(log_count("python backend does not answer (3 failed attempts in a row, nothing from it for "), 6u);
    EXPECT_EQ(log_count("restarted python backend hung before it had answered and stayed up 1s"), 5u);
    EXPECT_EQ(h.records("start").size(), 6u);  // the first start and five restarts
    EXPECT_EQ(log_count("python backend restarted successfully"), 0u);
}

TEST_F(LinkTest, BackendDyingSoonAfterEachStartEndsInTheFailureReport) {
    h.behaviour("CRASH_AFTER", "2");
    h.timings.restart_settle = 4s;
    h.start();
    ASSERT_TRUE(eventually([&] { return !shell.events("backend-restart-failed").empty(); }, 120s))
        << sandbox.log_text();
    EXPECT_EQ(shell.events("backend-restart-failed").at(0).payload, (nlohmann::json{{"failures", 5}}));
    EXPECT_EQ(log_count("python backend restart failed (5/5)"), 1u);
    // Five deaths in all, the first one's included: four restarts that failed their trial.
    EXPECT_EQ(log_count("restarted python backend exited before it had answered and stayed up 4s"), 4u);
    EXPECT_EQ(log_count("python backend restarted successfully"), 0u);
    // Each restarted backend reached an authenticated connection before it died.
    EXPECT_GE(auths(), 5u);
    // No more restarts after the report.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(h.records("start").size(), 5u);
    EXPECT_EQ(shell.events("backend-restart-failed").size(), 1u);
}

// Each backend outlives its trial and then dies (4 s and 1 s for 40 s and 30 s): the deaths
// within the window still add up to the report.
TEST_F(LinkTest, BackendDyingAfterEveryTrialEndsInTheFailureReport) {
    h.behaviour("CRASH_AFTER", "4");
    h.timings.restart_settle = 1s;
    h.start();
    ASSERT_TRUE(eventually([&] { return !shell.events("backend-restart-failed").empty(); }, 120s))
        << sandbox.log_text();
    EXPECT_EQ(shell.events("backend-restart-failed").at(0).payload, (nlohmann::json{{"failures", 5}}));
    EXPECT_EQ(log_count("python backend restarted successfully"), 4u);  // every trial passed
    EXPECT_EQ(log_count("python backend exited 5 times within 600s"), 1u);
    EXPECT_EQ(log_count("python backend restart failed (5/5)"), 1u);
    std::this_thread::sleep_for(4s);
    EXPECT_EQ(h.records("start").size(), 5u);
    EXPECT_EQ(shell.events("backend-restart-failed").size(), 1u);
}

TEST_F(LinkTest, ListenerThatNeverAnswersCountsAsAFailedConnection) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 16), 0);  // never accepted: the handshake cannot finish
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    h.timings.connect_limit = 300ms;
    h.use_url("ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    h.start(false, false);
    EXPECT_TRUE(eventually([&] { return log_count("connection failed: timed out") >= 2; })) << sandbox.log_text();
    EXPECT_FALSE(connected());
    h.stop();
    ::close(fd);
}

}  // namespace
