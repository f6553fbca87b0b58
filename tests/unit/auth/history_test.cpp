// The server-side delete of a history entry against the fake account service: the request, the
// renewal after a 401 and the answers the page is given.
#include "auth/history.hpp"

#include "unit/auth/fixture.hpp"

namespace {

using test::FakeReply;

// Runs auth::delete_subtitle_history against the fake service and checks the returned status, the
// number of DELETE and token renewal requests, and the bearer token sent. A DeleteRow gives the
// id, the path expected for it and the replies of the DELETE route; both routes are registered
// before the call, and the recorded requests are read after it. A separate fixture stores no
// tokens and expects an error without a single request.
struct DeleteRow {
    const char* name;
    std::uint64_t id;
    const char* path;
    std::vector<FakeReply> replies;
    std::string expected;  // "" for success, else the error text
    std::size_t deletes;
    std::size_t refreshes;
};

class HistoryDelete : public authtest::AccountTest, public ::testing::WithParamInterface<DeleteRow> {};

TEST_P(HistoryDelete, Row) {
    const DeleteRow& row = GetParam();
    store_tokens("AT-old-value", "RT-old-value");
    secret("AT-new-value");
    const std::string path = row.path;
    svc.route("DELETE", path, test::FakeService::in_turn(row.replies));
    svc.route("POST", "/auth/v1/token", authtest::token_reply("AT-new-value"));

    util::Status done = auth::block_on(auth::delete_subtitle_history(row.id));
    EXPECT_EQ(done ? std::string() : done.error(), row.expected);
    EXPECT_EQ(svc.count("DELETE", path), row.deletes);
    EXPECT_EQ(svc.count("POST", "/auth/v1/token"), row.refreshes);
    std::vector<std::string> bearers;
    for (const auto& r : svc.requests()) {
        if (r.method == "DELETE") {
            EXPECT_EQ(r.body, "");
            bearers.push_back(r.header("authorization").value_or(""));
        }
    }
    ASSERT_FALSE(bearers.empty());
    EXPECT_EQ(bearers.front(), "Bearer AT-old-value");
    // Two DELETEs mean a renewal came between them, so the repeat has to carry the token that the
    // renewal returned and not the stored one.
    if (bearers.size() == 2) {
        EXPECT_EQ(bearers.back(), "Bearer AT-new-value");
    }
}

// The 200 with the body "not json" still counts as success, so the status decides and the body is
// not parsed. In renewed_then_401 the repeat is refused too, and the call stops after one renewal
// instead of looping. The largest id is 2^64 - 1, which would come out wrong in the path if it
// passed through a signed or floating type.
INSTANTIATE_TEST_SUITE_P(
    Answers, HistoryDelete,
    ::testing::Values(DeleteRow{"renewed_then_ok", 12, "/api/v1/history/12", {FakeReply::json(401, "{}"), FakeReply::text(200, "not json")}, "", 2, 1},
                      DeleteRow{"renewed_then_401", 12, "/api/v1/history/12", {FakeReply::json(401, "{}")}, "unauthorized", 2, 1},
                      DeleteRow{"not_found", 12, "/api/v1/history/12", {FakeReply::json(404, "{}")}, "server error: 404", 1, 0},
                      DeleteRow{"no_content", 12, "/api/v1/history/12", {FakeReply::empty(204)}, "", 1, 0},
                      DeleteRow{"largest_id", 18446744073709551615ull, "/api/v1/history/18446744073709551615", {FakeReply::empty(204)}, "", 1, 0}),
    [](const ::testing::TestParamInfo<DeleteRow>& info) { return std::string(info.param.name); });

class HistoryDeleteSignedOut : public authtest::AccountTest {};

TEST_F(HistoryDeleteSignedOut, NothingIsSent) {
    util::Status done = auth::block_on(auth::delete_subtitle_history(12));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "not authenticated");
    EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
