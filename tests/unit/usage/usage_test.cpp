// Usage reports with an injected clock and backend figures, against the fake account service.
#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "config/settings.hpp"
#include "config/tokens.hpp"
#include "support/fake_shell.hpp"
#include "unit/auth/fixture.hpp"
#include "usage/usage.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <regex>
#include <thread>

namespace {

using test::FakeReply;
using namespace std::chrono_literals;
constexpr const char* REPORT = "/api/v1/usage/report";

// Fixture whose tracker sees only what a test sets: the clock, the backend figures and the audio
// flag reach it through lambdas that capture this fixture. Each round then works on known numbers,
// and the fake service keeps the requests that result.
class Usage : public authtest::AccountTest {
protected:
    void SetUp() override {
        AccountTest::SetUp();
        // The empty second argument leaves no refresh token, so a 401 cannot be renewed unless a
        // test stores one first.
        store_tokens("AT-old-value", "");
        figures.provider = "gw";
        usage::Sources s;
        s.now = [this] {
            std::lock_guard lock(mu);
            return clock;
        };
        // A fixed wall clock makes the end of the local session id predictable; LocalIdShape
        // matches it literally.
        s.unix_secs = [] { return std::uint64_t{1700000000}; };
        s.snapshot = [this] {
            std::lock_guard lock(mu);
            return figures;
        };
        s.audio_recently_sent = [this] { return audio.load(); };
        usage::Timings t;
        // Kept well below http_total, so a final flush that ends early can only have been cut by
        // its own bound.
        t.final_flush = 300ms;
        t.http_total = 1500ms;
        tracker = usage::start_usage_session(shell, s, t);
        svc.route("POST", REPORT, FakeReply::json(200, "{}"));
    }

    // Runs one report round at a given moment and returns when it is over. The token arguments are
    // running totals since the backend started, not amounts for the window: passing 1200 twice
    // means 1200 new tokens in the first round and none in the second.
    void at(std::chrono::seconds since_start, std::uint64_t in, std::uint64_t out) {
        {
            // The lock must be gone before the round starts, because the sources take the same
            // mutex and the round would wait on it for ever.
            std::lock_guard lock(mu);
            clock = start + since_start;
            figures.tokens_input = in;
            figures.tokens_output = out;
        }
        auth::block_on(usage::report_usage(*tracker));
    }
    // Filters by path, so token renewals that reach the same fake service do not count as reports.
    std::vector<std::string> queries() {
        std::vector<std::string> q;
        for (auto& r : svc.requests())
            if (r.path == REPORT) q.push_back(r.query);
        return q;
    }
    std::string id() { return usage::current_session_id(*tracker); }

    // Guards clock and figures, which the tests change while a round may read them from a runtime
    // thread. The audio flag is atomic instead.
    std::mutex mu;
    // Must stay above clock, which is initialised from it; members are initialised in the order of
    // their declaration.
    const std::chrono::steady_clock::time_point start{std::chrono::hours(5)};
    std::chrono::steady_clock::time_point clock = start;
    ipc::BackendUsage figures;
    std::atomic<bool> audio{true};
    fake::FakeShell shell;
    std::shared_ptr<usage::UsageTracker> tracker;
};

TEST_F(Usage, LocalIdShape) {
    EXPECT_TRUE(std::regex_match(id(), std::regex("desktop-[0-9a-f]{16}-1700000000"))) << id();
    auto lines = messages("USAGE");
    // Starting a session logs exactly these two lines, which is why other tests find a round's
    // first line at index 2 and expect a total of 2 when nothing was reported.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "no gateway session id yet, using local usage session: " + id());
    EXPECT_EQ(lines[1], "new usage session: " + id());
}

TEST_F(Usage, ListeningFor150Seconds) {
    // No time has passed and no tokens were used, so nothing is sent and no sequence number is
    // spent: the next round still carries seq=1.
    at(0s, 0, 0);
    at(60s, 1200, 300);
    // The totals stand still, so both token differences are 0, yet the window is reported because
    // audio was sent recently.
    at(120s, 1200, 300);
    const std::string tail = "&provider=gw&duration_seconds=60&tokens_input=";
    EXPECT_EQ(queries(), (std::vector<std::string>{
                             "session_id=" + id() + "&seq=1" + tail +
                                 "1200&tokens_output=300&cost_usd=0&source_language=en-US&target_language=zh",
                             "session_id=" + id() + "&seq=2" + tail +
                                 "0&tokens_output=0&cost_usd=0&source_language=en-US&target_language=zh"}));
    auto reqs = svc.requests();
    EXPECT_EQ(reqs.at(0).header("authorization"), "Bearer AT-old-value");
    // The whole report travels in the query string; the POST has neither a body nor a content
    // type.
    EXPECT_TRUE(reqs.at(0).body.empty());
    EXPECT_FALSE(reqs.at(0).header("content-type"));
    auto lines = messages("USAGE");
    EXPECT_EQ(lines.at(2), "reported 60s input=1200 output=300");
}

TEST_F(Usage, FailedWindowGrowsUnderTheSameSequenceNumber) {
    // The line break in the body checks that the answer is escaped before it is logged and cannot
    // start a log line of its own.
    svc.route("POST", REPORT, FakeReply::text(500, "busy\r\nnow"));
    at(60s, 1200, 300);
    svc.route("POST", REPORT, FakeReply::json(200, "{}"));
    // A refused report moves neither the start of the window nor the token marks. This round
    // therefore covers everything since the start, 120 s with 1500 and 400 tokens, rather than 60
    // s with 300 and 100.
    at(120s, 1500, 400);
    auto q = queries();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_NE(q[0].find("seq=1&"), std::string::npos);
    EXPECT_NE(q[1].find("seq=1&provider=gw&duration_seconds=120&tokens_input=1500&tokens_output=400"), std::string::npos);
    auto lines = messages("USAGE");
    EXPECT_EQ(lines.at(2), "report failed: 500 Internal Server Error busy\\r\\nnow");
}

TEST_F(Usage, IdleWindowIsDroppedWithoutARequest) {
    // With no audio and no new tokens the window counts as idle.
    audio = false;
    at(60s, 0, 0);
    EXPECT_TRUE(queries().empty());
    // Ten new tokens are enough to report although audio is still off. The duration is 60 and not
    // 120, since dropping the idle window moved its start forward; the sequence number was not
    // used up.
    at(120s, 10, 0);
    ASSERT_EQ(queries().size(), 1u);
    EXPECT_NE(queries()[0].find("seq=1&provider=gw&duration_seconds=60&tokens_input=10"), std::string::npos);
    // Two lines from the start and one for the accepted report: dropping a window is silent.
    EXPECT_EQ(messages("USAGE").size(), 3u);
}

// Totals below the marks give a difference of 0, not an unsigned wrap-around, and the marks drop
// to the new totals of 10 and 5. The third round then counts 20 - 10 = 10 input and 5 - 5 = 0
// output tokens.
TEST_F(Usage, BackendRestartLowersTheMarks) {
    at(60s, 1200, 300);
    at(120s, 10, 5);  // restarted backend, audio still flowing
    at(180s, 20, 5);
    auto q = queries();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_NE(q[1].find("tokens_input=0&tokens_output=0"), std::string::npos);
    EXPECT_NE(q[2].find("seq=3&provider=gw&duration_seconds=60&tokens_input=10&tokens_output=0"), std::string::npos);
}

TEST_F(Usage, QueryEncodingAndModel) {
    config::Settings settings;
    settings.extra["asr"] = {{"language", "zh CN/é"}};
    // A number where a string belongs is passed over, and the query falls back to zh.
    settings.extra["translation"] = {{"target_language", 5}};
    // Written after the session started, so the round has to pick the languages up from the file
    // later than that.
    sandbox.write(sandbox.app_dir() / "config" / "settings.json", config::settings_to_text(settings).value());
    {
        std::lock_guard lock(mu);
        // Set but empty, which is not the same as unset: the parameter appears with no value,
        // while the reports of the other tests carry no model at all.
        figures.model = "";
    }
    at(60s, 1, 0);
    ASSERT_EQ(queries().size(), 1u);
    const std::string q = queries()[0];
    // Form encoding: the space becomes a plus sign, the slash %2F, and é its two UTF-8 bytes.
    EXPECT_NE(q.find("&source_language=zh+CN%2F%C3%A9&target_language=zh&model="), std::string::npos) << q;
    EXPECT_EQ(q.back(), '=');
}

TEST_F(Usage, GatewayIdIsBoundOnce) {
    at(60s, 1, 0);
    {
        std::lock_guard lock(mu);
        // An id with the local prefix is not accepted as a gateway id, so the session stays free
        // to bind the real one in the next round.
        figures.session_id = "desktop-not-a-gateway";
    }
    at(120s, 2, 0);
    {
        std::lock_guard lock(mu);
        figures.session_id = "gw-session-1";
    }
    at(180s, 3, 0);
    {
        std::lock_guard lock(mu);
        // A later gateway id is ignored once one is bound; the reports of a session keep the id
        // they were bound to.
        figures.session_id = "gw-session-2";
    }
    at(240s, 4, 0);
    auto q = queries();
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[1].rfind("session_id=desktop-", 0), 0u);
    EXPECT_EQ(q[2].rfind("session_id=gw-session-1&", 0), 0u);
    EXPECT_EQ(q[3].rfind("session_id=gw-session-1&", 0), 0u);
    auto lines = messages("USAGE");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "bound gateway session id: gw-session-1"), 1);
}

TEST_F(Usage, ClearedCredentialsNotifyOnceUntilAReportIsAccepted) {
    svc.route("POST", REPORT, FakeReply::json(401, "{}"));
    at(60s, 1, 0);  // no refresh token: the renewal clears the access token
    at(120s, 2, 0);  // no token: nothing
    // Two rounds but one request and one event: without an access token the second round ends
    // before it sends or notifies.
    EXPECT_EQ(queries().size(), 1u);
    EXPECT_EQ(shell.events("usage-error").size(), 1u);

    store_tokens("AT-second-value", "");
    svc.route("POST", REPORT, FakeReply::json(200, "{}"));
    // The accepted report arms the notification again, so the next 401 raises a second event.
    at(180s, 3, 0);
    svc.route("POST", REPORT, FakeReply::json(401, "{}"));
    at(240s, 4, 0);
    EXPECT_EQ(shell.events("usage-error").size(), 2u);
    std::size_t errors = 0;
    for (auto& r : records())
        if (r.tag == "USAGE" && r.level == "ERROR") {
            ++errors;
            EXPECT_EQ(r.message, "auth token expired and refresh failed; user must log in again");
        }
    EXPECT_EQ(errors, 2u);
    // Cleared credentials are logged as the error above and not as a failed report as well.
    for (auto& l : messages("USAGE")) EXPECT_EQ(l.find("report failed"), std::string::npos) << l;
}

TEST_F(Usage, RenewedTokenRepeatsTheSameReport) {
    // With a refresh token in place the 401 leads to a renewal instead of cleared credentials.
    store_tokens("", "RT-old-value");
    secret("AT-new-value");
    svc.route("POST", "/auth/v1/token", authtest::token_reply("AT-new-value"));
    // Shared, because an atomic cannot be copied while the handler that captures it may be.
    auto first = std::make_shared<std::atomic<bool>>(true);
    svc.route("POST", REPORT, [first](const test::FakeRequest&) {
        // exchange gives true on the first call only: the first report gets the 401, the repeat is
        // accepted.
        return first->exchange(false) ? FakeReply::text(401, "expired") : FakeReply::json(200, "{}");
    });
    at(60s, 1, 0);
    auto reqs = svc.requests();
    std::vector<test::FakeRequest> reports;
    for (auto& r : reqs)
        if (r.path == REPORT) reports.push_back(r);
    ASSERT_EQ(reports.size(), 2u);
    // The repeat carries the same sequence number and figures, so the window is counted once, and
    // the log below has one line for both attempts.
    EXPECT_EQ(reports[0].query, reports[1].query);
    EXPECT_EQ(reports[1].header("authorization"), "Bearer AT-new-value");
    auto lines = messages("USAGE");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("reported ", 0) == 0; }), 1);
}

TEST_F(Usage, FailedRenewalLogsTheStanding401) {
    store_tokens("", "RT-old-value");
    // The renewal itself fails with a server error, which does not clear the credentials: the next
    // round still sends a report.
    svc.route("POST", "/auth/v1/token", FakeReply::json(500, "{}"));
    svc.route("POST", REPORT, FakeReply::text(401, "expired"));
    at(60s, 1, 0);
    EXPECT_EQ(messages("USAGE").back(), "report failed: 401 Unauthorized expired");
    // The window was kept, so it has grown to 120 s under the same number.
    at(120s, 1, 0);
    EXPECT_NE(queries().back().find("seq=1&provider=gw&duration_seconds=120"), std::string::npos);
}

TEST_F(Usage, FinalFlushIsBoundedAndLogsNothingForTheCut) {
    FakeReply stall = FakeReply::json(200, "{}");
    stall.mode = FakeReply::Mode::Stall;
    svc.route("POST", REPORT, stall);
    {
        std::lock_guard lock(mu);
        clock = start + 60s;
    }
    // Measured on the real clock; the tracker's own clock is the injected one and stands still.
    const auto t0 = std::chrono::steady_clock::now();
    usage::final_flush_blocking(*tracker);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_EQ(queries().size(), 1u);
    // Leaves time for a late log line from the cut request to show up before the count is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(messages("USAGE").size(), 2u);
    // A cut report does not count as reported time.
    EXPECT_EQ(tracker->reported_secs.load(), 0u);
}

TEST_F(Usage, FinalFlushWaitsForTheRoundInFlight) {
    FakeReply slow = FakeReply::json(200, "{}");
    // Shorter than the 300 ms bound of the final flush, so the flush can wait for this answer
    // without being cut.
    slow.delay = 200ms;
    svc.route("POST", REPORT, slow);
    {
        std::lock_guard lock(mu);
        clock = start + 60s;
        figures.tokens_input = 5;
    }
    auto periodic = boost::asio::co_spawn(util::runtime::io(), usage::report_usage(*tracker), boost::asio::use_future);
    // Lets the periodic round get its request out first, so that the flush meets it in flight.
    std::this_thread::sleep_for(50ms);
    usage::final_flush_blocking(*tracker);
    periodic.get();
    // Once the first round has been accepted, the flush finds no time and no tokens left at the
    // unchanged clock and sends nothing.
    EXPECT_EQ(queries().size(), 1u);
}

TEST_F(Usage, ReporterReportsOnItsSchedule) {
    auto t = tracker->timings;
    t.report_interval = 100ms;
    usage::Sources s;
    s.now = [this] {
        std::lock_guard lock(mu);
        return clock;
    };
    s.snapshot = [this] {
        std::lock_guard lock(mu);
        return figures;
    };
    s.audio_recently_sent = [] { return true; };
    // A second session with a short interval; the fixture's tracker keeps its own timings and
    // takes no part.
    auto periodic = usage::start_usage_session(shell, s, t);
    {
        std::lock_guard lock(mu);
        clock = start + 60s;
    }
    // The reporter runs for ever; it is stopped before the test's application folder goes, or its
    // next round would read and write the real one.
    auto strand = boost::asio::make_strand(util::runtime::io());
    // A cancellation signal is not thread-safe. It is emitted from the strand the reporter runs
    // on, never directly from the test's thread.
    boost::asio::cancellation_signal stop;
    std::promise<void> ended;
    boost::asio::co_spawn(strand, usage::reporter_task(periodic),
                          boost::asio::bind_cancellation_slot(stop.slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (queries().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    // Further rounds may have run by now, but the clock no longer moves, so their windows are
    // empty and add no request.
    EXPECT_EQ(queries().size(), 1u);
    boost::asio::post(strand, [&stop] { stop.emit(boost::asio::cancellation_type::terminal); });
    // The handler refers to ended and the slot to stop, both locals, so the reporter has to be
    // over before they go.
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

TEST_F(Usage, FlushCommandWithoutTrackerAnswersNullAtOnce) {
    // The state holds no tracker. The fixture's own is not connected to it, and no report may come
    // from there either.
    app::AppState state;
    app::Dispatcher d(shell, &state);
    app::register_all(d);
    std::promise<util::Result<nlohmann::ordered_json>> answer;
    ASSERT_TRUE(d.invoke("flush_usage", nlohmann::json::object(), nullptr,
                         [&](util::Result<nlohmann::ordered_json> r) { answer.set_value(std::move(r)); }));
    auto r = answer.get_future().get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_null());
    // The request is logged even though there is nothing to flush.
    EXPECT_EQ(messages("USAGE").back(), "explicit usage flush requested (pre-install / pre-relaunch)");
    EXPECT_TRUE(queries().empty());
}

}  // namespace
