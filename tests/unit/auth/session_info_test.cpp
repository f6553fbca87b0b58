// The strict reader of the session creation answer.
#include "auth/session_info.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

// Checks which answers auth::read_session_info accepts as a session record. FULL is a complete
// record; the refusal cases are mostly cut and joined from it as text, and one test removes a
// field at a time and looks for its name in the error. The reader is strict about structure and
// types but does not judge the contents of the strings.
const std::string FULL = R"({"session_token":"st","gateway_url":"wss://gw","provider":"p","session_id":"sid",)"
                         R"("expires_at":"2030-01-01T00:00:00Z","expires_in":3600,"heartbeat_interval":15,)"
                         R"("heartbeat_timeout":-45})";

// The value is inserted as raw text, so spellings such as -0 or 36e2 reach the reader unchanged. A
// string value must bring its own quotes.
std::string with_expires_in(const std::string& v) {
    return R"({"session_token":"st","gateway_url":"g","provider":"p","session_id":"s","expires_at":"x",)"
           R"("expires_in":)" + v + R"(,"heartbeat_interval":1,"heartbeat_timeout":2})";
}

// The unknown key x may even occur twice, and Session_Token counts as unknown because case
// matters. An empty token and an unreadable time are accepted here; callers have to check those.
TEST(SessionInfo, ReadsTheObjectInAnyOrderWithUnknownKeys) {
    auto r = auth::read_session_info(
        R"( {"heartbeat_timeout":-45,"x":{"a":[1,{"b":null}]},"expires_in":3600,"x":1,"session_token":"",)"
        R"("gateway_url":"wss://gw","provider":"p","session_id":"sid","expires_at":"not a time",)"
        R"("heartbeat_interval":15,"Session_Token":"other"}
  )");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->session_token, "");
    EXPECT_EQ(r->expires_at, "not a time");
    EXPECT_EQ(r->expires_in, 3600);
    EXPECT_EQ(r->heartbeat_timeout, -45);
}

// In an array the fields are taken by position, in the order used in FULL. The last two values are
// the limits of a signed 64-bit integer.
TEST(SessionInfo, ReadsTheArrayForm) {
    auto r = auth::read_session_info(R"(["st","g","p","s","e",-1,9223372036854775807,-9223372036854775808])");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->session_id, "s");
    EXPECT_EQ(r->expires_in, -1);
    EXPECT_EQ(r->heartbeat_interval, INT64_MAX);
    EXPECT_EQ(r->heartbeat_timeout, INT64_MIN);
}

TEST(SessionInfo, RefusesWhatIsNotExactlyOneRecord) {
    struct Case {
        const char* name;
        std::string body;
    };
    // A known key given twice is refused even when both values are equal; substr(1) drops the
    // opening brace of FULL to build that case. Integers must be written plainly, so 3600.0 fails
    // although its value is whole, and 9223372036854775808 is one above the limit.
    const Case cases[] = {
        {"empty", ""},
        {"blank", "  \n"},
        {"string", R"("text")"},
        {"null", "null"},
        {"number", "5"},
        {"wrapped", R"({"session":)" + FULL + "}"},
        {"trailing value", FULL + " {}"},
        {"trailing character", FULL + "x"},
        {"duplicate equal", R"({"session_id":"sid",)" + FULL.substr(1)},
        {"short array", R"(["st","g","p","s","e",1,2])"},
        {"long array", R"(["st","g","p","s","e",1,2,3,4])"},
        {"minus zero", with_expires_in("-0")},
        {"fraction", with_expires_in("3600.0")},
        {"exponent", with_expires_in("36e2")},
        {"above i64", with_expires_in("9223372036854775808")},
        {"as string", with_expires_in("\"3600\"")},
        {"null integer", with_expires_in("null")},
        {"null text", R"({"session_token":null)" + FULL.substr(FULL.find(",\"gateway_url\""))},
        {"wrong case only", R"({"Session_Token":"st")" + FULL.substr(FULL.find(",\"gateway_url\""))},
    };
    for (const auto& c : cases) EXPECT_FALSE(auth::read_session_info(c.body)) << c.name;
}

TEST(SessionInfo, EveryFieldIsRequired) {
    for (const char* key : {"session_token", "gateway_url", "provider", "session_id", "expires_at", "expires_in",
                            "heartbeat_interval", "heartbeat_timeout"}) {
        auto j = nlohmann::json::parse(FULL);
        j.erase(key);
        auto r = auth::read_session_info(j.dump());
        ASSERT_FALSE(r) << key;
        EXPECT_NE(r.error().find(key), std::string::npos) << r.error();
    }
}

}  // namespace
