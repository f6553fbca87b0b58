// The preflight, the start-up task and the session heal.
#include "auth/start_paths.hpp"
#include "config/store.hpp"
#include "fixture.hpp"
#include "ipc/heal.hpp"
#include "ipc/link_state.hpp"
#include "support/fake_shell.hpp"

#include <thread>

namespace {

using test::FakeReply;
using namespace std::chrono_literals;
// Drives three ways of obtaining a hosted session against a fake service that answers the
// session-creation route: a time-limited preflight, the start-up task that follows it, and the
// heal that runs when a session has expired. The fixture stores a token and wires the link's
// session minter, so heals reach the same route as the other two. Results are read back from the
// request count, the log messages by tag, the stored settings and the events of a fake shell.
// Heals go on after their call returns, so the tests wait on the link's in-flight flag before they
// look at the outcome.
constexpr const char* CREATE = "/api/v1/sessions/create";

// The one id names both the token and the session, so a log line can be matched to the reply that
// caused it. The far-off expiry keeps the session live for the reuse test.
std::string session_body(const std::string& id) {
    return R"({"session_token":"ST-)" + id + R"(","gateway_url":"wss://gw.invalid","provider":"p","session_id":")" +
           id + R"(","expires_at":"2099-01-01T00:00:00Z","expires_in":3600,"heartbeat_interval":1,"heartbeat_timeout":2})";
}

// Tests the condition before the clock, so one that already holds returns without sleeping, and an
// expired limit still gets a last check.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class StartPaths : public authtest::AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        store_tokens("AT-old-value", "");
        secret("ST-one");
        ipc::set_session_minter(*link, auth::mint_fresh_session);
    }
    void TearDown() override {
        // A heal still running would go on using the link and the service while the base class
        // tears down, so its end is awaited first.
        EXPECT_TRUE(eventually([this] { return !link->HEAL_IN_FLIGHT.load(); }));
        AccountTest::TearDown();
    }
    // The link's sending end, as the program hands it over.
    auth::CommandSender send() {
        // The lambda takes its own share of the link instead of `this`, so a sender kept by
        // unfinished work does not dangle.
        return [link = link](std::string text) { return ipc::try_send_command(*link, std::move(text)); };
    }
    std::filesystem::path settings_file() const { return sandbox.app_dir() / "config" / "settings.json"; }
    // Held as the program holds its shell: work that outlives a call keeps a share of it.
    std::shared_ptr<fake::FakeShell> shell_owner = std::make_shared<fake::FakeShell>();
    // Bound to the object that shell_owner creates, so it must stay declared after it: members are
    // initialized in declaration order.
    fake::FakeShell& shell = *shell_owner;
    std::shared_ptr<ipc::LinkState> link = std::make_shared<ipc::LinkState>();
};

TEST_F(StartPaths, PreflightStopsAtItsLimitAndWritesNothingAfter) {
    auto t = auth::timings();
    t.preflight = 300ms;
    // The request's own limit stays well above the 800 ms reply, so it is the 300 ms preflight
    // limit that ends the wait.
    t.api_total = 5s;
    auth::set_timings_for_testing(t);
    FakeReply late = FakeReply::json(200, session_body("one"));
    late.delay = 800ms;
    svc.route("POST", CREATE, late);

    const auto start = std::chrono::steady_clock::now();
    auth::run_preflight("AT-old-value", send());
    const auto took = std::chrono::steady_clock::now() - start;
    // The bound lies between the 300 ms limit and the 800 ms reply: passing it shows that the call
    // did not wait for the answer.
    EXPECT_LT(took, 700ms);
    // The call returns at about 300 ms, so this sleep ends near 1200 ms, after the late reply was
    // due. The checks below would therefore see a late write to the settings or a third log line.
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(config::load_settings().extra.count("asr"), 0u);
    auto lines = messages("LICENSE");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "new hosted session requested: skipping session reuse, issuing fresh session");
    EXPECT_EQ(lines[1].rfind("preflight: timed out", 0), 0u);
}

TEST_F(StartPaths, PreflightFailureIsLoggedWithTheErrorText) {
    svc.route("POST", CREATE, FakeReply::json(503, "{}"));
    auth::run_preflight("AT-old-value", send());
    EXPECT_EQ(messages("LICENSE").back(), "preflight: failed to apply hosted ASR config: server error: 503");
}

TEST_F(StartPaths, StartupTaskReusesThePreflightSession) {
    const std::string token = authtest::account_token("user-one");
    secret(token);
    svc.route("POST", CREATE, FakeReply::json(200, session_body("one")));
    auth::run_preflight(token, send());
    EXPECT_EQ(messages("LICENSE").back(), "preflight: hosted ASR config applied before backend start");
    auth::block_on(auth::hosted_session_startup_task(token, send()));
    // One request for two calls: the start-up task took over the preflight's session instead of
    // creating another.
    EXPECT_EQ(svc.count("POST", CREATE), 1u);
    auto lines = messages("LICENSE");
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("reusing live hosted Gateway session one", 0) == 0;
    }));
}

TEST_F(StartPaths, StartupTaskLogsItsFailure) {
    svc.route("POST", CREATE, FakeReply::json(500, "{}"));
    auth::block_on(auth::hosted_session_startup_task("AT-old-value", send()));
    EXPECT_EQ(messages("LICENSE").back(), "failed to apply hosted ASR config: server error: 500");
}

TEST_F(StartPaths, HealIgnoresDuplicatesAndGivesUpAfterTwo) {
    FakeReply slow = FakeReply::json(200, session_body("one"));
    // Keeps the first heal in flight long enough for the second call to meet it.
    slow.delay = 300ms;
    svc.route("POST", CREATE, slow);

    ipc::heal_session_expired(shell, link);
    ipc::heal_session_expired(shell, link);  // while the first runs
    ASSERT_TRUE(eventually([this] { return !link->HEAL_IN_FLIGHT.load(); }));
    // The ignored duplicate does not use up an attempt.
    EXPECT_EQ(link->HEAL_ATTEMPTS.load(), 1);
    ipc::heal_session_expired(shell, link);
    ASSERT_TRUE(eventually([this] { return !link->HEAL_IN_FLIGHT.load(); }));
    EXPECT_EQ(svc.count("POST", CREATE), 2u);
    EXPECT_TRUE(shell.events("usage-error").empty());

    // Both attempts are spent, although each got a 200 reply, so this call sends no third request
    // and has raised the event by the time it returns.
    ipc::heal_session_expired(shell, link);
    EXPECT_EQ(shell.events("usage-error").size(), 1u);
    EXPECT_EQ(svc.count("POST", CREATE), 2u);
    auto ipc_lines = messages("IPC");
    EXPECT_EQ(std::count(ipc_lines.begin(), ipc_lines.end(), "session_expired heal already in flight; ignoring duplicate"), 1);
    EXPECT_EQ(ipc_lines.back(), "session_expired heal attempts exhausted; asking user to log in again");
    // Each heal forced a fresh session.
    auto lic = messages("LICENSE");
    EXPECT_EQ(std::count(lic.begin(), lic.end(), "new hosted session requested: skipping session reuse, issuing fresh session"), 2);
}

TEST_F(StartPaths, HealWithoutTokenFailsAndAsksForSignIn) {
    ASSERT_TRUE(config::set_auth_token(""));
    ipc::heal_session_expired(shell, link);
    ASSERT_TRUE(eventually([this] { return !link->HEAL_IN_FLIGHT.load(); }));
    // Awaited separately, so the test does not depend on whether the flag clears before or after
    // the event is raised.
    ASSERT_TRUE(eventually([&] { return shell.events("usage-error").size() == 1; }));
    EXPECT_EQ(shell.events("usage-error")[0].payload, nlohmann::json({{"kind", "auth_expired"}}));
    // One heal without a token leaves the counter at 2, the value at which the previous test's
    // next call gave up.
    EXPECT_EQ(link->HEAL_ATTEMPTS.load(), 2);
    std::vector<support::LogRecord> errors;
    for (auto& r : records())
        if (r.tag == "IPC" && r.level == "ERROR") errors.push_back(r);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message, "session_expired heal failed: no auth token stored; cannot re-mint session");
    EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
