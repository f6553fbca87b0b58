// The authorized request rule and the answer check against the fake account service.
#include "auth/api.hpp"
#include "fixture.hpp"

#include <atomic>

namespace {

using test::FakeReply;
// The builder, the fake's routes and the request counts all use this one path, so a change here
// keeps them in step.
constexpr const char* PATH = "/api/v1/users/devices";

// The token comes in as an argument, so a builder that is run again after a refresh puts the new
// token into its header. The override is captured by value because the builder outlives this call;
// an empty override keeps the URL that the client built.
auth::RequestBuilder devices_get(std::string url_override = "") {
    return [url_override](const auth::ApiClient& c, const std::string& token) {
        net::Request r = c.get(PATH);
        if (!url_override.empty()) r.url = url_override;
        r.headers = {auth::bearer_header(token)};
        return r;
    };
}

// The name also becomes the test's suffix, so it must be unique and made of letters, digits and
// underscores. The field requests counts GETs on PATH, and refreshes counts POSTs to the token
// endpoint.
struct Row {
    const char* name;
    std::vector<FakeReply> replies;
    bool refresh_token_stored;
    std::string expected;  // "ok" or the error text's prefix
    std::size_t requests;
    std::size_t refreshes;
};

// Takes the reply by value and hands back the changed copy, so a row can set the mode inside its
// initializer.
FakeReply mode(FakeReply r, FakeReply::Mode m) {
    r.mode = m;
    return r;
}

class AuthorizedRule : public authtest::AccountTest, public ::testing::WithParamInterface<Row> {};

TEST_P(AuthorizedRule, Row) {
    const Row& row = GetParam();
    store_tokens("AT-old-value", row.refresh_token_stored ? "RT-old-value" : "");
    secret("AT-new-value");
    // The row renewed_then_401 lists a single 401 yet expects two requests, so it relies on
    // in_turn still answering 401 once its list is used up.
    svc.route("GET", PATH, test::FakeService::in_turn(row.replies));
    svc.route("POST", "/auth/v1/token", authtest::token_reply("AT-new-value"));

    auto answer = auth::block_on(auth::send_authorized(auth::ApiClient::make(), "AT-old-value", devices_get()));
    // The flag true asks for an array: "[]" passes, while "{}" in object_not_array is a parse
    // error.
    auto value = auth::json_answer(std::move(answer), true);
    // The streamed text is evaluated only when the check fails, so value.error() is not touched on
    // a success.
    if (row.expected == "ok")
        EXPECT_TRUE(value) << auth::api_error_to_string(value.error());
    else
        ASSERT_FALSE(value) << row.name;
    if (!value) {
        // With start position 0, rfind can match only at the beginning, which makes this a prefix
        // check. Rows such as "network error: " thereby leave the rest of the text open.
        EXPECT_EQ(auth::api_error_to_string(value.error()).rfind(row.expected, 0), 0u)
            << auth::api_error_to_string(value.error());
    }
    EXPECT_EQ(svc.count("GET", PATH), row.requests);
    EXPECT_EQ(svc.count("POST", "/auth/v1/token"), row.refreshes);
    auto lines = messages("LICENSE");
    // The first reply alone decides the count. In renewed_then_401 both requests get a 401, but
    // the line must appear once, since the second 401 starts no further refresh.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "API request returned 401, attempting token refresh"),
              row.replies.front().status == 401 ? 1 : 0);
    auto reqs = svc.requests();
    std::vector<std::string> bearers;
    // The token POST is in the same request list and is skipped by its path. A missing header is
    // recorded as "", which then fails the comparison below.
    for (auto& r : reqs)
        if (r.path == PATH) bearers.push_back(r.header("authorization").value_or(""));
    if (!bearers.empty()) {
        EXPECT_EQ(bearers[0], "Bearer AT-old-value");
    }
    if (bearers.size() == 2) {
        EXPECT_EQ(bearers[1], "Bearer AT-new-value");
    }
}

// A 401 leads to a refresh if a refresh token is stored; 403, 404 and 500 go straight to the
// caller. The two stalls differ in where they stop: without a head the send itself fails as a
// network error, while after a head the failure shows up in reading the body, as a parse error.
INSTANTIATE_TEST_SUITE_P(
    Answers, AuthorizedRule,
    ::testing::Values(
        Row{"ok_at_once", {FakeReply::json(200, "[]")}, true, "ok", 1, 0},
        Row{"renewed_then_ok", {FakeReply::json(401, "{}"), FakeReply::json(200, "[]")}, true, "ok", 2, 1},
        Row{"renewed_then_401", {FakeReply::json(401, "{}")}, true, "unauthorized", 2, 1},
        Row{"no_refresh_token", {FakeReply::json(401, "{}")}, false, "unauthorized", 1, 0},
        Row{"forbidden", {FakeReply::json(403, "{}")}, true, "server error: 403", 1, 0},
        Row{"not_found", {FakeReply::json(404, "{}")}, true, "server error: 404", 1, 0},
        Row{"server_fault", {FakeReply::json(500, std::string(50000, 'x'))}, true, "server error: 500", 1, 0},
        Row{"stalled", {mode(FakeReply::json(200, "[]"), FakeReply::Mode::Stall)}, true, "network error: ", 1, 0},
        Row{"head_then_stall", {mode(FakeReply::json(200, "[1,2,3]"), FakeReply::Mode::StallAfterHead)}, true,
            "parse error: ", 1, 0},
        Row{"object_not_array", {FakeReply::json(200, "{}")}, true, "parse error: ", 1, 0},
        Row{"empty_204", {FakeReply::empty(204)}, true, "parse error: ", 1, 0}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

class Api : public authtest::AccountTest {};

TEST_F(Api, NoStoredTokenIsNotAuthenticated) {
    auto t = auth::require_token();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "not authenticated");
    store_tokens("AT-old-value", "");
    EXPECT_EQ(auth::require_token().value(), "AT-old-value");
}

// With no refresh token to use, the 401 also clears the stored access token, so require_token
// fails afterwards although a token was stored at the start.
TEST_F(Api, ClearedByTheRefreshTheNextCallIsNotAuthenticated) {
    store_tokens("AT-old-value", "");
    svc.route("GET", PATH, FakeReply::json(401, "{}"));
    auto value = auth::json_answer(
        auth::block_on(auth::send_authorized(auth::ApiClient::make(), "AT-old-value", devices_get())), true);
    EXPECT_EQ(auth::api_error_to_string(value.error()), "unauthorized");
    EXPECT_EQ(auth::require_token().error(), "not authenticated");
}

// The same 204 is a parse error in the row empty_204, because json_answer needs a body;
// check_answer does not read one.
TEST_F(Api, NoBodyReaderTakes204AsSuccess) {
    store_tokens("AT-old-value", "");
    svc.route("GET", PATH, FakeReply::empty(204));
    auto answer = auth::check_answer(
        auth::block_on(auth::send_authorized(auth::ApiClient::make(), "AT-old-value", devices_get())));
    EXPECT_TRUE(answer);
}

TEST_F(Api, TokenGoesToNoOtherHost) {
    store_tokens("AT-old-value", "");
    test::FakeService other;
    other.route("GET", PATH, FakeReply::json(200, "[]"));
    // The first URL differs from the account service in its port. The second begins with the
    // service's whole base URL and continues into another host name, so comparing the beginning of
    // the string would wrongly accept it.
    for (std::string url : {other.base_url() + PATH, svc.base_url() + ".evil.invalid" + PATH}) {
        auto answer = auth::block_on(auth::send_authorized(auth::ApiClient::make(), "AT-old-value", devices_get(url)));
        ASSERT_FALSE(answer);
        EXPECT_EQ(auth::api_error_to_string(answer.error()).rfind("network error: ", 0), 0u);
    }
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(Api, NoRedirectIsFollowed) {
    store_tokens("AT-old-value", "");
    test::FakeService other;
    // The target would answer 200 with a valid array, so following the redirect would turn the
    // expected error into a success as well as leave a request in the other service.
    other.route("GET", PATH, FakeReply::json(200, "[]"));
    FakeReply moved = FakeReply::empty(302);
    moved.headers = {{"Location", other.base_url() + PATH}};
    svc.route("GET", PATH, moved);
    auto value = auth::json_answer(
        auth::block_on(auth::send_authorized(auth::ApiClient::make(), "AT-old-value", devices_get())), true);
    EXPECT_EQ(auth::api_error_to_string(value.error()), "server error: 302");
    EXPECT_TRUE(other.requests().empty());
}

}  // namespace
