// The token renewal decision table against the fake authentication service, and its single flight.
#include "auth/refresh.hpp"
#include "fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

namespace {

using auth::RefreshOutcome;
using test::FakeReply;
// Checks what auth::refresh_access_token does with the stored tokens for each kind of answer from
// the token service, and that concurrent calls lead to one request. The table test stores an old
// token pair, sets up the reply, runs one renewal and compares the outcome, both stored tokens,
// the number of POSTs and the first LICENSE record. Further tests cover the exact request, two
// callers at once and a caller that gives up while the request is in flight.
constexpr const char* TOKEN_PATH = "/auth/v1/token";

struct Row {
    const char* name;
    std::string refresh_stored;  // "" for none
    bool key_configured;
    std::optional<FakeReply> reply;
    std::string line;  // prefix of the one LICENSE line
    std::string level;
    // Both tokens are checked for each outcome: a cleared row leaves both empty, and a failed row
    // must leave the old pair untouched so that a later attempt is possible.
    std::string access_after, refresh_after;
    RefreshOutcome outcome;
    std::size_t posts;
};

// Differs from head_then_stall in what arrives: here the call ends as a network error, whereas
// there the 200 has already come and the cut body is reported as a parse error. Both keep the
// stored tokens.
FakeReply stalled() {
    FakeReply r = FakeReply::json(200, "{}");
    r.mode = FakeReply::Mode::Stall;
    return r;
}
FakeReply head_then_stall() {
    FakeReply r = authtest::token_reply("AT-new-value");
    r.mode = FakeReply::Mode::StallAfterHead;
    return r;
}

class RefreshTable : public authtest::AccountTest, public ::testing::WithParamInterface<Row> {};

TEST_P(RefreshTable, Row) {
    const Row& row = GetParam();
    store_tokens("AT-old-value", row.refresh_stored);
    secret("AT-new-value");
    secret("RT-new-value");
    // The key is cleared on a copy of the current endpoints, so the address of the fake service
    // stays in place. It has to be installed before the renewal starts.
    if (!row.key_configured) {
        auto e = net::endpoints();
        e.auth_service_api_key.clear();
        net::set_endpoints_for_testing(e);
    }
    if (row.reply) svc.route("POST", TOKEN_PATH, *row.reply);

    const RefreshOutcome outcome = auth::block_on(auth::refresh_access_token());

    EXPECT_EQ(outcome, row.outcome);
    EXPECT_EQ(config::load_auth_token(), row.access_after);
    EXPECT_EQ(config::load_refresh_token(), row.refresh_after);
    EXPECT_EQ(svc.count("POST", TOKEN_PATH), row.posts);
    // Takes whole records instead of message texts because the level is compared too. Only the
    // first LICENSE record is checked, and its message by prefix, since network and parse errors
    // end in varying detail.
    std::vector<support::LogRecord> lines;
    for (auto& r : records())
        if (r.tag == "LICENSE") lines.push_back(r);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().message.rfind(row.line, 0), 0u) << lines.front().message;
    EXPECT_EQ(lines.front().level, row.level);
}

const std::string OLD = "AT-old-value", RT = "RT-old-value";

// The first two rows have a good reply ready but expect no POST: the stored refresh token and the
// client key are checked before anything is sent. A 400, 401 or 403 rejects the refresh token and
// clears both tokens. Limits, server errors and a 200 without a usable access_token say nothing
// about the refresh token, so the pair is kept. When refresh_token is absent or null the old one
// stays valid and must not be overwritten. The 500 carries 100000 bytes to show that a large error
// body does not change the outcome.
INSTANTIATE_TEST_SUITE_P(
    Decisions, RefreshTable,
    ::testing::Values(
        Row{"no_refresh_token", "", true, authtest::token_reply("AT-new-value"),
            "401 received and no refresh token stored; clearing auth token", "INFO", "", "",
            RefreshOutcome::CredentialsCleared, 0},
        Row{"key_not_configured", RT, false, authtest::token_reply("AT-new-value"),
            "token refresh skipped: the authentication service key is not configured", "INFO", OLD, RT,
            RefreshOutcome::Failed, 0},
        Row{"no_answer", RT, true, stalled(), "token refresh network error: ", "INFO", OLD, RT, RefreshOutcome::Failed, 1},
        Row{"body_cut_by_limit", RT, true, head_then_stall(), "refresh response parse error: ", "INFO", OLD, RT,
            RefreshOutcome::Failed, 1},
        Row{"not_json", RT, true, FakeReply::text(200, "<html>"), "refresh response parse error: ", "INFO", OLD, RT,
            RefreshOutcome::Failed, 1},
        Row{"empty_204", RT, true, FakeReply::empty(204), "refresh response parse error: ", "INFO", OLD, RT,
            RefreshOutcome::Failed, 1},
        Row{"empty_access_token", RT, true, FakeReply::json(200, R"({"access_token":""})"),
            "refresh response missing access_token", "INFO", OLD, RT, RefreshOutcome::Failed, 1},
        Row{"number_access_token", RT, true, FakeReply::json(200, R"({"access_token":5})"),
            "refresh response missing access_token", "INFO", OLD, RT, RefreshOutcome::Failed, 1},
        Row{"array_body", RT, true, FakeReply::json(200, R"(["AT-new-value"])"),
            "refresh response missing access_token", "INFO", OLD, RT, RefreshOutcome::Failed, 1},
        Row{"access_only", RT, true, authtest::token_reply("AT-new-value"), "access token refreshed successfully",
            "INFO", "AT-new-value", RT, RefreshOutcome::Refreshed, 1},
        Row{"empty_rotated", RT, true, FakeReply::json(200, R"({"access_token":"AT-new-value","refresh_token":null})"),
            "access token refreshed successfully", "INFO", "AT-new-value", RT, RefreshOutcome::Refreshed, 1},
        Row{"both_rotated", RT, true, authtest::token_reply("AT-new-value", "RT-new-value"),
            "access token refreshed successfully", "INFO", "AT-new-value", "RT-new-value", RefreshOutcome::Refreshed, 1},
        Row{"rejected_400", RT, true, FakeReply::json(400, "{}"), "refresh token rejected (400 Bad Request)", "ERROR",
            "", "", RefreshOutcome::CredentialsCleared, 1},
        Row{"rejected_401", RT, true, FakeReply::json(401, "{}"),
            "refresh token rejected (401 Unauthorized), clearing credentials", "ERROR", "", "",
            RefreshOutcome::CredentialsCleared, 1},
        Row{"rejected_403", RT, true, FakeReply::json(403, "{}"), "refresh token rejected (403 Forbidden)", "ERROR", "",
            "", RefreshOutcome::CredentialsCleared, 1},
        Row{"failed_429", RT, true, FakeReply::json(429, "{}"), "token refresh failed: 429 Too Many Requests", "INFO",
            OLD, RT, RefreshOutcome::Failed, 1},
        Row{"failed_500", RT, true, FakeReply::json(500, std::string(100000, 'x')),
            "token refresh failed: 500 Internal Server Error", "INFO", OLD, RT, RefreshOutcome::Failed, 1}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

class Refresh : public authtest::AccountTest {};

TEST_F(Refresh, SendsTheRefreshTokenWithTheClientKeyOnly) {
    store_tokens("AT-old-value", "RT-old-value");
    svc.route("POST", TOKEN_PATH, authtest::token_reply("AT-new-value"));
    secret("AT-new-value");
    ASSERT_EQ(auth::block_on(auth::refresh_access_token()), RefreshOutcome::Refreshed);
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, "grant_type=refresh_token");
    EXPECT_EQ(reqs[0].header("apikey"), authtest::CLIENT_KEY);
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    // An access token is stored at this point, so its absence here shows that the expired token is
    // not sent along with the renewal.
    EXPECT_FALSE(reqs[0].header("authorization"));
    EXPECT_EQ(reqs[0].body, R"({"refresh_token":"RT-old-value"})");
}

TEST_F(Refresh, SimultaneousCallersShareOneRenewal) {
    store_tokens("AT-old-value", "RT-old-value");
    secret("AT-new-value");
    FakeReply slow = authtest::token_reply("AT-new-value");
    // Holds the first renewal open for 200 ms so that the second caller arrives while it is
    // running.
    slow.delay = std::chrono::milliseconds(200);
    svc.route("POST", TOKEN_PATH, slow);
    // Both coroutines are started before either future is waited on; calling block_on twice would
    // run them one after the other and test nothing shared.
    auto a = boost::asio::co_spawn(util::runtime::io(), auth::refresh_access_token(), boost::asio::use_future);
    auto b = boost::asio::co_spawn(util::runtime::io(), auth::refresh_access_token(), boost::asio::use_future);
    EXPECT_EQ(a.get(), RefreshOutcome::Refreshed);
    EXPECT_EQ(b.get(), RefreshOutcome::Refreshed);
    // The caller that had to wait finds the token already changed and reports Refreshed without a
    // POST. Exactly one of the two logs the skip line below.
    EXPECT_EQ(svc.count("POST", TOKEN_PATH), 1u);
    auto lines = messages("LICENSE");
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "access token already refreshed by another task; skipping duplicate refresh"),
              1);
}

// The caller gives up after 100 ms while the reply is due after 400 ms. A cancelled renewal must
// leave no trace, and it must release the lock, or the last call in this test would never finish.
TEST_F(Refresh, AbandonedWhileInFlightStoresAndLogsNothing) {
    store_tokens("AT-old-value", "RT-old-value");
    secret("AT-new-value");
    FakeReply slow = authtest::token_reply("AT-new-value");
    slow.delay = std::chrono::milliseconds(400);
    svc.route("POST", TOKEN_PATH, slow);
    auto r = auth::block_on(auth::within(std::chrono::milliseconds(100), auth::refresh_access_token()));
    EXPECT_FALSE(r);
    // Waits until about 600 ms after the start, past the time at which the reply was due, so that
    // a late write of the token or a late log line would be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(config::load_auth_token(), "AT-old-value");
    EXPECT_TRUE(messages("LICENSE").empty());
    // The lock was given up: the next call renews.
    EXPECT_EQ(auth::block_on(auth::refresh_access_token()), RefreshOutcome::Refreshed);
}

}  // namespace
