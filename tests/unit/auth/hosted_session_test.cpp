// The gateway object writer and the reuse-or-create decision with an injected clock.
#include "auth/account.hpp"
#include "auth/gateway_config.hpp"
#include "auth/hosted_session.hpp"
#include "config/settings.hpp"
#include "config/store.hpp"
#include "fixture.hpp"
#include "ipc/link_state.hpp"

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using test::FakeReply;
using namespace std::chrono_literals;
// Checks how a hosted session is written into the asr section of the settings file, and when a
// stored session is reused instead of a new one being requested. The fixture fixes the clock at
// NOW and stores a token for one account; its helpers write settings, build a stored session with
// a chosen time left and run ensure_hosted_session to its end. Settings must be written before
// ensure is called, and the tests then look at the create requests, the LICENSE messages and the
// file on disk. Account digests and the time parser are tested without the fixture.
constexpr const char* CREATE = "/api/v1/sessions/create";

// 2030-01-01T00:00:00Z
const std::chrono::system_clock::time_point NOW{std::chrono::seconds(1893456000)};

// The id goes in twice: session_body("a") has the token ST-a and the session_id a, so a stored
// session can be matched to the reply it came from. The default expiry is 3600 seconds after NOW,
// well above the reuse limit. Both arguments are pasted in unescaped and must not hold quotes or
// backslashes.
std::string session_body(const std::string& id, const std::string& expires_at = "2030-01-01T01:00:00Z") {
    return R"({"session_token":"ST-)" + id + R"(","gateway_url":"wss://gw.invalid/ws","provider":"gw-provider",)"
           R"("session_id":")" + id + R"(","expires_at":")" + expires_at +
           R"(","expires_in":3600,"heartbeat_interval":15,"heartbeat_timeout":-45})";
}

auth::SessionInfo info(const std::string& id) { return auth::read_session_info(session_body(id)).value(); }

const std::string TOKEN_A = authtest::account_token("user-a");
const std::string TOKEN_B = authtest::account_token("user-b");

class HostedSession : public authtest::AccountTest {
protected:
    // The base set-up has to run first. The current timings are then copied and changed in the
    // clock alone, so the other values stay as they were. The refresh token is stored empty; a
    // test that needs a renewal stores its own.
    void SetUp() override {
        AccountTest::SetUp();
        auto t = auth::timings();
        t.now = [] { return NOW; };
        auth::set_timings_for_testing(t);
        store_tokens(TOKEN_A, "");
        for (const char* s : {"ST-old", "ST-new", "ST-a", "ST-b"}) secret(s);
    }

    std::filesystem::path settings_file() const { return sandbox.app_dir() / "config" / "settings.json"; }
    // Starts from a default Settings object, so sections written by an earlier call, or by ensure,
    // do not carry over into the new text.
    void write_settings(const json& extra) {
        config::Settings s;
        for (auto& [k, v] : extra.items()) s.extra[k] = v;
        sandbox.write(settings_file(), config::settings_to_text(s).value());
    }
    // Loads the settings again on each call, so it shows what reached the disk. A missing section
    // comes back as a null json value.
    json stored(const char* section) {
        auto s = config::load_settings();
        auto it = s.extra.find(section);
        return it == s.extra.end() ? json() : it->second;
    }
    // A stored session for zh -> en that ends `left` after NOW.
    json gateway(std::chrono::seconds left, json extra = json::object()) {
        const auto end = std::chrono::system_clock::to_time_t(NOW + left);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&end));
        // The digest belongs to TOKEN_A, which is also the default token of ensure, so the account
        // check passes unless a test changes one of the two.
        json g = {{"session_token", "ST-old"}, {"session_id", "old"}, {"expires_at", buf},
                  {"source_language", "zh"},   {"target_language", "en"}, {"account_digest", *auth::account_digest(TOKEN_A)}};
        // Applied last, so a key in extra replaces the one built above: gateway(0s,
        // {{"expires_at", "soon"}}) keeps everything but the expiry.
        g.update(extra);
        return g;
    }
    // The token is handed over separately from the stored ones, which lets a test act as another
    // account without storing new tokens. The last argument sends the reload command over the
    // link.
    util::Status ensure(bool force, const std::string& token = TOKEN_A) {
        return auth::block_on(auth::ensure_hosted_session(
            token, force, [this](std::string text) { return ipc::try_send_command(*link, std::move(text)); }));
    }
    // Never connected: the reload after a write is not sent.
    std::shared_ptr<ipc::LinkState> link = std::make_shared<ipc::LinkState>();
};

TEST_F(HostedSession, WriterFillsTheSectionAndKeepsOnlyTheRegion) {
    // The gateway object starts with a region and a stale key. The comparison below covers the
    // whole object, so a leftover stale key would fail it just as a missing field would, while
    // model, vad and azure beside it must survive.
    write_settings({{"asr", {{"model", "m"}, {"vad", {{"on", true}}}, {"azure", {{"key", "k"}}},
                             {"tessivane_gateway", {{"region", "auto"}, {"stale", 1}}}}}});
    ASSERT_TRUE(auth::write_hosted_asr_config(info("a"), "zh", "en", 0.3, "digest-a"));
    json asr = stored("asr");
    EXPECT_EQ(asr["provider"], "tessivane_gateway");
    EXPECT_EQ(asr["language"], "zh");
    EXPECT_EQ(asr["target_language"], "en");
    EXPECT_EQ(asr["model"], "m");
    EXPECT_EQ(asr["vad"], json({{"on", true}}));
    EXPECT_EQ(asr["azure"], json({{"key", "k"}}));
    EXPECT_EQ(asr["tessivane_gateway"],
              json({{"gateway_url", "wss://gw.invalid/ws"}, {"session_token", "ST-a"}, {"provider", "gw-provider"},
                    {"session_id", "a"}, {"expires_at", "2030-01-01T01:00:00Z"}, {"heartbeat_interval", 15},
                    {"heartbeat_timeout", -45}, {"turn_detection_threshold", 0.3}, {"source_language", "zh"},
                    {"target_language", "en"}, {"region", "auto"}, {"account_digest", "digest-a"}}));
    // A second write replaces the session and carries the region again.
    ASSERT_TRUE(auth::write_hosted_asr_config(info("b"), "zh", "en", 0.3, std::nullopt));
    EXPECT_EQ(stored("asr")["tessivane_gateway"]["session_id"], "b");
    EXPECT_EQ(stored("asr")["tessivane_gateway"]["region"], "auto");
}

TEST_F(HostedSession, WriterRegionCasesAndKeyOrderOnDisk) {
    struct Case {
        const char* name;
        json asr;
        // Tells two cases apart: nullopt means that no region key may appear, while json(nullptr)
        // means that the key was there with a null value and must be carried over as null.
        std::optional<json> region;
    };
    const Case cases[] = {
        {"no section", json(), std::nullopt},
        {"string section", json("x"), std::nullopt},
        {"array section", json::array({1}), std::nullopt},
        {"null region", {{"tessivane_gateway", {{"region", nullptr}}}}, json(nullptr)},
        {"gateway not an object", {{"tessivane_gateway", "x"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A null asr stands for a file without the section; it is left out rather than written as
        // null.
        write_settings(c.asr.is_null() ? json::object() : json{{"asr", c.asr}});
        ASSERT_TRUE(auth::write_hosted_asr_config(info("a"), "auto", "zh", 0.25, std::nullopt)) << c.name;
        json asr = stored("asr");
        // Four keys are provider, language, target_language and tessivane_gateway. A section that
        // was a string or an array is therefore replaced by an object and nothing of it is kept.
        EXPECT_EQ(asr.size(), 4u) << c.name;
        json gw = asr["tessivane_gateway"];
        // Ten fields come from the session, the languages and the threshold. The digest was passed
        // as nullopt and leaves no key, so an eleventh can only be the region.
        EXPECT_EQ(gw.size(), c.region ? 11u : 10u) << c.name;
        if (c.region) {
            EXPECT_EQ(gw["region"], *c.region) << c.name;
        }
    }
    // Reads the file left by the last case. The text is cut at the gateway object because provider
    // and target_language also occur in the surrounding asr section, where find could meet them
    // first. Rising positions then prove that the keys are on disk in alphabetical order.
    const std::string file = sandbox.read(settings_file());
    const std::string text = file.substr(file.find("\"tessivane_gateway\": {"));
    std::vector<std::size_t> at;
    for (const char* k : {"\"expires_at\"", "\"gateway_url\"", "\"heartbeat_interval\"", "\"heartbeat_timeout\"",
                          "\"provider\"", "\"session_id\"", "\"session_token\"", "\"source_language\"",
                          "\"target_language\"", "\"turn_detection_threshold\""})
        at.push_back(text.find(k));
    for (std::size_t i = 0; i < at.size(); ++i) ASSERT_NE(at[i], std::string::npos) << i << "\n" << text;
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
}

// Tests both sides of the limit with matching languages and account, so that the time left alone
// decides. With 601 seconds the session ends at 00:10:01 and is reused; with exactly 600 it is
// replaced.
TEST_F(HostedSession, ReuseNeedsMoreThan600SecondsLeft) {
    svc.route("POST", CREATE, FakeReply::json(200, session_body("new")));
    write_settings({{"asr", {{"language", "zh"}, {"tessivane_gateway", gateway(601s)}}},
                    {"translation", {{"target_language", "en"}}}});
    // Kept to show that reuse leaves the file unchanged byte for byte, and not merely that the
    // session id stays the same.
    const std::string before = sandbox.read(settings_file());
    ASSERT_TRUE(ensure(false));
    EXPECT_EQ(svc.count("POST", CREATE), 0u);
    EXPECT_EQ(sandbox.read(settings_file()), before);
    auto lines = messages("LICENSE");
    ASSERT_FALSE(lines.empty());
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // line is left open.
    EXPECT_EQ(lines[0].rfind("reusing live hosted Gateway session old (expires 2030-01-01T00:10:01Z)", 0), 0u)
        << lines[0];

    write_settings({{"asr", {{"language", "zh"}, {"tessivane_gateway", gateway(600s)}}},
                    {"translation", {{"target_language", "en"}}}});
    ASSERT_TRUE(ensure(false));
    EXPECT_EQ(svc.count("POST", CREATE), 1u);
    EXPECT_EQ(stored("asr")["tessivane_gateway"]["session_id"], "new");
}

TEST_F(HostedSession, DecisionLines) {
    svc.route("POST", CREATE, FakeReply::json(200, session_body("new")));
    struct Case {
        const char* name;
        json asr;
        bool force;
        std::string first_line;  // "" when the applied line comes first
    };
    // The forced session has matching languages and an hour left, so the flag alone causes the new
    // one. In "empty token" the language differs as well, yet no language line is expected:
    // without a token there is no session to compare. The offset expiry 08:05 at +08:00 is 00:05
    // UTC, 300 seconds after NOW and too short; read without its offset it would be over eight
    // hours away and be reused. An unreadable expiry also leads to a new session.
    const Case cases[] = {
        {"languages changed", {{"language", "zh-CN"}, {"tessivane_gateway", gateway(3600s)}}, false,
         "language settings changed since session creation (snapshot zh->en, current zh-CN->en): skipping session "
         "reuse, issuing fresh session"},
        {"forced", {{"language", "zh"}, {"tessivane_gateway", gateway(3600s)}}, true,
         "new hosted session requested: skipping session reuse, issuing fresh session"},
        {"snapshot missing", {{"language", "zh"}, {"tessivane_gateway", {{"session_token", "ST-old"}}}}, false,
         "language settings changed since session creation (snapshot <none>-><none>, current zh->en)"},
        {"empty token", {{"language", "fr"}, {"tessivane_gateway", gateway(3600s, {{"session_token", ""}})}}, false,
         ""},
        {"offset expiry", {{"language", "zh"}, {"tessivane_gateway", gateway(0s, {{"expires_at", "2030-01-01T08:05:00+08:00"}})}},
         false, ""},
        {"unreadable expiry", {{"language", "zh"}, {"tessivane_gateway", gateway(0s, {{"expires_at", "soon"}})}}, false, ""},
    };
    for (const auto& c : cases) {
        const std::size_t before = messages("LICENSE").size();
        write_settings({{"asr", c.asr}, {"translation", {{"target_language", "en"}}}});
        ASSERT_TRUE(ensure(c.force)) << c.name;
        auto lines = messages("LICENSE");
        // Messages pile up over the cases, so those counted before this call are dropped and
        // lines[0] is the first one that this case logged.
        lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
        ASSERT_GE(lines.size(), 2u) << c.name;
        if (c.first_line.empty())
            EXPECT_EQ(lines[0].rfind("hosted Gateway session applied: provider=gw-provider session_id=new expires_in=3600s", 0), 0u)
                << c.name << ": " << lines[0];
        else
            EXPECT_EQ(lines[0].rfind(c.first_line, 0), 0u) << c.name << ": " << lines[0];
    }
}

TEST_F(HostedSession, RequestBodyAndThresholdClamp) {
    svc.route("POST", CREATE, FakeReply::json(200, session_body("new")));
    // No settings were written, so this request shows the defaults: source auto, target zh and
    // threshold 0.25. The body is compared as text, which pins the key order and the spacing too.
    ASSERT_TRUE(ensure(false));
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body,
              R"({"device_fingerprint":{"client_version":"0.4.53","os":"windows"},"source_language":"auto",)"
              R"("target_language":"zh","turn_detection_threshold":0.25})");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer " + TOKEN_A);
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");

    // Numbers are limited to 0.1 to 0.5: 0.05 becomes 0.1, 0.7 and the integer 1 become 0.5, and
    // 0.3 passes unchanged. The string "0.3" is not converted; it counts as unset and gives the
    // default 0.25.
    const std::pair<json, double> clamps[] = {{0.05, 0.1}, {0.7, 0.5}, {1, 0.5}, {"0.3", 0.25}, {0, 0.1}, {0.3, 0.3}};
    for (const auto& [stored_value, sent] : clamps) {
        svc.clear_requests();
        // Writing the settings anew also removes the session saved by the previous pass. That one
        // has an hour left and could be reused, in which case no request would be sent and at(0)
        // would throw.
        write_settings({{"asr", {{"language", ""}, {"tessivane_gateway", {{"turn_detection_threshold", stored_value}}}}},
                        {"translation", {{"target_language", ""}}}});
        ASSERT_TRUE(ensure(false));
        auto body = json::parse(svc.requests().at(0).body);
        EXPECT_EQ(body["turn_detection_threshold"].get<double>(), sent) << stored_value;
        // An empty source language is sent as auto, while an empty target language stays empty.
        EXPECT_EQ(body["source_language"], "auto");
        EXPECT_EQ(body["target_language"], "");
        // The limited value is what gets stored as well, so the file and the request agree.
        EXPECT_EQ(stored("asr")["tessivane_gateway"]["turn_detection_threshold"].get<double>(), sent);
    }
}

TEST_F(HostedSession, BackendNotConnectedStillSucceeds) {
    svc.route("POST", CREATE, FakeReply::json(200, session_body("new")));
    // The send fails because the link was never connected, but the session is already on disk by
    // then, so the result is still success.
    ASSERT_TRUE(ensure(false));
    auto lines = messages("LICENSE");
    EXPECT_EQ(lines.back(),
              "hosted Gateway session saved; IPC not ready yet (IPC client not connected), will auto-reload on connect");
}

TEST_F(HostedSession, FailuresWriteNothing) {
    struct Case {
        FakeReply reply;
        std::string error;
    };
    // The second reply has status 200 but lacks most of the required fields, so it must fail in
    // the reader and not be stored in part.
    const Case cases[] = {
        {FakeReply::json(500, "{}"), "server error: 500"},
        {FakeReply::json(200, R"({"session_token":"x"})"), "parse error: "},
    };
    for (const auto& c : cases) {
        write_settings({{"asr", {{"model", "keep"}}}});
        const std::string before = sandbox.read(settings_file());
        // Registering the route again replaces the reply of the previous case.
        svc.route("POST", CREATE, c.reply);
        auto r = ensure(false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
        EXPECT_EQ(sandbox.read(settings_file()), before);
    }
    // Neither failure logs under LICENSE; the caller learns of it from the returned error alone.
    EXPECT_TRUE(messages("LICENSE").empty());
}

TEST_F(HostedSession, RenewedTokenRepeatsTheSameBody) {
    // A refresh token is needed here, since without one a 401 cannot lead to a renewal. The first
    // create request uses the token given to ensure.
    store_tokens("", "RT-old-value");
    secret("AT-new-value");
    svc.route("POST", "/auth/v1/token", authtest::token_reply("AT-new-value"));
    // Shared so that copies of the handler use one flag. exchange returns true for the first
    // request alone, which gets the 401; later ones get the session.
    auto first = std::make_shared<std::atomic<bool>>(true);
    svc.route("POST", CREATE, [first](const test::FakeRequest&) {
        return first->exchange(false) ? FakeReply::json(401, "{}") : FakeReply::json(200, session_body("new"));
    });
    ASSERT_TRUE(ensure(false));
    std::vector<test::FakeRequest> creates;
    for (auto& r : svc.requests())
        if (r.path == CREATE) creates.push_back(r);
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].body, creates[1].body);
    EXPECT_EQ(creates[1].header("authorization"), "Bearer AT-new-value");
    EXPECT_EQ(stored("asr")["tessivane_gateway"]["session_id"], "new");
}

// Follows the number of create requests: user-a opens a session (1) and reuses it (1), user-b is
// refused that session and opens another (2), and two calls with an opaque token open one each
// (4). The languages match and an hour is left throughout, so only the account can prevent reuse.
TEST_F(HostedSession, ASessionServesOnlyTheAccountThatOpenedIt) {
    svc.route("POST", CREATE,
              test::FakeService::in_turn({FakeReply::json(200, session_body("a")), FakeReply::json(200, session_body("b")),
                                          FakeReply::json(200, session_body("x"))}));
    write_settings({{"asr", {{"language", "zh"}}}, {"translation", {{"target_language", "en"}}}});
    ASSERT_TRUE(ensure(false, TOKEN_A));
    ASSERT_TRUE(ensure(false, TOKEN_A));
    EXPECT_EQ(svc.count("POST", CREATE), 1u);
    json gw = stored("asr")["tessivane_gateway"];
    EXPECT_EQ(gw["account_digest"], *auth::account_digest(TOKEN_A));
    EXPECT_EQ(gw["account_digest"].get<std::string>().size(), 64u);

    ASSERT_TRUE(ensure(false, TOKEN_B));
    EXPECT_EQ(svc.count("POST", CREATE), 2u);
    gw = stored("asr")["tessivane_gateway"];
    EXPECT_EQ(gw["session_id"], "b");
    EXPECT_EQ(gw["account_digest"], *auth::account_digest(TOKEN_B));
    auto lines = messages("LICENSE");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "stored session belongs to another account: skipping session reuse, issuing fresh session"),
              lines.end());

    // A token whose account cannot be told gets a session of its own, which nobody reuses.
    ASSERT_TRUE(ensure(false, "AT-opaque-value"));
    ASSERT_TRUE(ensure(false, "AT-opaque-value"));
    EXPECT_EQ(svc.count("POST", CREATE), 4u);
    EXPECT_FALSE(stored("asr")["tessivane_gateway"].contains("account_digest"));
    // The file may hold the digest of an account but never the account token itself.
    for (const std::string& s : {TOKEN_A, TOKEN_B}) EXPECT_EQ(sandbox.read(settings_file()).find(s), std::string::npos);
}

TEST_F(HostedSession, ASessionStoredWithoutItsAccountIsNotReused) {
    svc.route("POST", CREATE, FakeReply::json(200, session_body("new")));
    json old = gateway(3600s);
    // With the digest gone the session still has the right languages and an hour left, so its
    // missing account is the one reason to replace it. The replacement is stored with the digest.
    old.erase("account_digest");
    write_settings({{"asr", {{"language", "zh"}, {"tessivane_gateway", old}}}, {"translation", {{"target_language", "en"}}}});
    ASSERT_TRUE(ensure(false));
    EXPECT_EQ(svc.count("POST", CREATE), 1u);
    EXPECT_EQ(stored("asr")["tessivane_gateway"]["account_digest"], *auth::account_digest(TOKEN_A));
}

TEST(AccountDigest, TellsAccountsApartOrNothing) {
    const auto a = auth::account_digest(authtest::account_token("user-a"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a, auth::account_digest(authtest::account_token("user-a")));
    EXPECT_NE(a, auth::account_digest(authtest::account_token("user-b")));
    // Header and signature stay fixed, so the cases differ in the payload alone.
    const auto jwt = [](const std::string& payload) {
        return "eyJhbGciOiJIUzI1NiJ9." + util::base64url_encode(payload) + ".c2ln";
    };
    // Both pairs join to "abc". The digests must still differ, so the boundary between iss and sub
    // has to be part of what is hashed.
    EXPECT_NE(auth::account_digest(jwt(R"({"iss":"ab","sub":"c"})")), auth::account_digest(jwt(R"({"iss":"a","sub":"bc"})")));
    // Refused are a wrong number of parts, a payload that cannot be decoded or is not an object, a
    // sub that is missing, empty, not a string or given twice, and an iss that is not a string. No
    // digest is returned then, so such tokens cannot be taken for one shared account.
    for (const std::string& t : {std::string("AT-opaque"), std::string("a.b"), std::string("x.%%%.y"),
                                 jwt(R"({"iss":"i"})"), jwt(R"({"sub":""})"), jwt(R"({"sub":7})"), jwt(R"({"sub":"a","sub":"b"})"),
                                 jwt(R"({"sub":"a","iss":1})"), jwt("[1]"), jwt(R"({"sub":"a"})") + ".extra"})
        EXPECT_FALSE(auth::account_digest(t)) << t;
}

TEST(Rfc3339, Forms) {
    using std::chrono::seconds;
    // The accepted forms show the offset being subtracted: 08:00 at +08:00 is 00:00 UTC, and
    // 23:00:00.5 at -01:00 is half a second past midnight on the next day. A lower-case t or a
    // space may separate date and time. A missing zone, a day such as 30 February and trailing
    // text are refused.
    const auto at = [](const char* t) { return auth::parse_rfc3339(t); };
    EXPECT_EQ(at("2030-01-01T00:00:00Z"), NOW);
    EXPECT_EQ(at("2030-01-01t08:00:00+08:00"), NOW);
    EXPECT_EQ(at("2029-12-31 23:00:00.5-01:00"), NOW + std::chrono::milliseconds(500));
    for (const char* bad : {"", "2030-01-01", "2030-13-01T00:00:00Z", "2030-01-01T00:00:00", "2030-02-30T00:00:00Z",
                            "2030-01-01T00:00:00Zx", "soon"})
        EXPECT_FALSE(at(bad)) << bad;
}

}  // namespace
