// The browser sign-in flow and the start_desktop_login command, with the browser replaced by a
// client that follows the sign-in URL the way the sign-in page and the bridge page would.
#include "app/dispatcher.hpp"
#include "auth/oauth.hpp"
#include "fixture.hpp"
#include "support/app_process.hpp"
#include "support/fake_shell.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using test::FakeReply;
using namespace std::chrono_literals;

// A port range of three where nothing listens right now.
std::uint16_t free_base() {
    // Up to 50 tries. Each takes a port the system picks and then checks that it and the next two
    // can be bound on 127.0.0.1. If no try succeeds the result is 0, which SetUp turns into a
    // failure.
    for (int attempt = 0; attempt < 50; ++attempt) {
        asio::io_context io;
        tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        const std::uint16_t p = a.local_endpoint().port();
        // The first probe below binds this same port, so it must be released before the check
        // starts.
        a.close();
        // Keeps the range inside 16 bits: the highest port used is p + 2, at most 60002, so the
        // casts to uint16_t cannot wrap.
        if (p > 60000) continue;
        bool all_free = true;
        for (int i = 0; i < 3 && all_free; ++i) {
            // Declared inside the loop so that each probed port is released again at the end of
            // its round. The sign-in under test has to be able to bind it.
            tcp::acceptor probe(io);
            boost::system::error_code ec;
            probe.open(tcp::v4(), ec);
            probe.bind({asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(p + i)}, ec);
            all_free = !ec;
        }
        if (all_free) return p;
    }
    return 0;
}

// Returns the value still percent-encoded, and "" both for a missing key and for an empty value.
// For "?a=x%3Ay&state=abc" the key "state" gives "abc" and "a" gives "x%3Ay". The key goes into
// the pattern as it is, so it must hold no regex metacharacters.
std::string query_value(const std::string& url, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(url, m, std::regex("[?&]" + key + "=([^&]*)"))) return "";
    return m[1];
}

// Turns "localhost%3A5000%2Fcallback" into "localhost:5000/callback". A '+' stays a '+', and a '%'
// with fewer than two characters after it is copied unchanged. Two characters that do not start
// with a hex digit make std::stoi throw.
std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            // Passes over the two digits; the loop's own increment passes over the '%'.
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The answer, "" when nothing listens.
std::string send_request(std::uint16_t port, const std::string& req, const char* address = "127.0.0.1") {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address(address), port}, ec);
    // A refused connection gives the same "" as a server that sends nothing. TearDown relies on
    // this to see that a port is no longer served.
    if (ec) return "";
    asio::write(s, asio::buffer(req), ec);
    std::string out;
    // Reading goes on until an error, and end of file counts as one, so the call returns only when
    // the server closes the connection. What arrived before that is kept.
    char buf[4096];
    while (!ec) out.append(buf, s.read_some(asio::buffer(buf), ec));
    return out;
}

// Blocks until the server has answered and closed, then drops the answer. The body must already be
// form-encoded, since only its length in bytes is worked out here.
void send_form(std::uint16_t port, const std::string& body, const char* address = "127.0.0.1") {
    send_request(port, "POST /exchange HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body,
                 address);
}

// The port still belongs to an ended sign-in: it answers with the ended page.
bool answers_ended(std::uint16_t port) {
    // The request carries no state, so it can never complete a sign-in. A port without a listener
    // yields "" and therefore false.
    return send_request(port, "GET /callback HTTP/1.1\r\n\r\n").find("此次登录已结束") != std::string::npos;
}

// Every test gets its own range of three callback ports, short time limits and an opener in place
// of the real browser. Tests run the sign-in through login_command() or the dispatcher to cover
// the whole command, or call auth::oauth::desktop_login directly when only the flow and its ports
// matter. Whatever is passed to secret() is searched for in the log when the test ends.
class DesktopLogin : public authtest::AccountTest {
protected:
    void SetUp() override {
        // Has to come first: it resets the time limits changed below and replaces the list of
        // secrets, so tokens added before it would be forgotten.
        AccountTest::SetUp();
        base = free_base();
        ASSERT_NE(base, 0);
        // Starts from the limits the base fixture has just set, so its short request timeouts stay
        // in force.
        auto t = auth::timings();
        t.login_pause = 20ms;
        t.login_poll = 20ms;
        t.login_deadline = 3s;
        t.first_callback_port = base;
        // The range includes its last port: with base 5000 the sign-in may use 5000, 5001 and
        // 5002.
        t.last_callback_port = static_cast<std::uint16_t>(base + 2);
        auth::set_timings_for_testing(t);
        secret("AT-signed-in");
        secret("RT-signed-in");
    }
    void TearDown() override {
        // Ended sign-ins keep their ports until their time limit; none may outlive the test.
        auth::oauth::close_callback_servers_for_testing();
        // Waits until none of the three ports answers before the base TearDown reads the log and
        // puts the time limits and endpoints back. A server still running would otherwise overlap
        // with that.
        EXPECT_TRUE(support::poll_until(2000ms, [&] {
            for (int i = 0; i < 3; ++i)
                if (!send_request(static_cast<std::uint16_t>(base + i), "GET / HTTP/1.1\r\n\r\n").empty()) return false;
            return true;
        }));
        AccountTest::TearDown();
    }

    // The browser: remembers the URL and, when `form` is set, posts it (with the URL's state) to
    // the redirect port on `address` from another thread. With `opened` set to an error the
    // opener fails with it (the form is still posted, as by a user opening the address by hand).
    void browser(std::optional<std::string> form, const char* address = "127.0.0.1", util::Status opened = {}) {
        // Replaces the opener member, so it must be called before the sign-in that is to use it.
        // The form and the address are captured by value because the opener runs after this
        // function has returned.
        opener = [this, form, address, opened](const std::string& url, process::OpenerEnded) -> util::Status {
            {
                // Sign-ins can run on different threads, as in ANewerSignInStopsTheOlderServer,
                // and each adds its URL to the same vector.
                std::lock_guard lock(mu);
                urls.push_back(url);
            }
            // The redirect address is percent-encoded inside the sign-in URL, so it is decoded
            // before the pattern looks for a literal ':' and '/'.
            const std::string redirect = percent_decode(query_value(url, "redirect_uri"));
            const std::string state = query_value(url, "state");
            // The state is new for each sign-in, so it is added to the secrets here, where it
            // first becomes known to the test.
            secret(state);
            std::smatch m;
            std::regex_search(redirect, m, std::regex(":(\\d+)/callback"));
            const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
            // send_form blocks until the server answers, so it gets a thread of its own and the
            // opener can return. That thread is detached and keeps `address` as a bare pointer,
            // which is why callers pass string literals. Without a form nothing is posted, and the
            // sign-in waits for its time limit or a cancel.
            if (form)
                std::thread([port, address, body = *form + "&state=" + state] { send_form(port, body, address); }).detach();
            return opened;
        };
    }
    // Reads the port from the URL while it is still encoded: "localhost%3A5001%2Fcallback" gives
    // 5001. A URL without that part makes std::stoi throw.
    std::uint16_t port_of(const std::string& url) {
        std::smatch m;
        std::regex_search(url, m, std::regex("localhost%3A(\\d+)%2F"));
        return static_cast<std::uint16_t>(std::stoi(m[1]));
    }

    // Runs the command to its end and blocks for the answer. The callback refers to the local
    // promise, which stays alive because get() returns only after the callback has set it. The
    // result becomes plain json so that comparisons ignore the order of keys.
    util::Result<nlohmann::json> login_command() {
        app::Dispatcher d(shell, nullptr);
        app::register_auth_commands(d, opener);
        std::promise<util::Result<nlohmann::ordered_json>> p;
        d.invoke("start_desktop_login", nlohmann::json::object(), nullptr,
                 [&](util::Result<nlohmann::ordered_json> r) { p.set_value(std::move(r)); });
        auto r = p.get_future().get();
        if (!r) return util::err(r.error());
        return nlohmann::json(*r);
    }

    // The browser of the sign-ins this test starts: none until the test names one.
    auth::oauth::BrowserOpener opener = [](const std::string&, process::OpenerEnded) {
        // A test that forgets to call browser() gets a failed sign-in instead of a real browser
        // window.
        return util::Status(util::err("no browser in tests"));
    };
    std::uint16_t base = 0;
    std::mutex mu;
    std::vector<std::string> urls;
    fake::FakeShell shell;
};

TEST_F(DesktopLogin, SignsInStoresBothTokensAndOpensTheSession) {
    // Puts an older pair in place, so the checks below show that both tokens are replaced and that
    // the session request uses the new one.
    store_tokens("AT-previous", "RT-previous");
    svc.route("POST", "/api/v1/sessions/create",
              FakeReply::json(200, R"({"session_token":"ST-x","gateway_url":"g","provider":"p","session_id":"s",)"
                                   R"("expires_at":"2099-01-01T00:00:00Z","expires_in":1,"heartbeat_interval":1,"heartbeat_timeout":1})"));
    secret("ST-x");
    browser("access_token=AT-signed-in&refresh_token=RT-signed-in&email=user%40example.invalid");
    auto r = login_command();
    ASSERT_TRUE(r) << r.error();
    // The answer to the pages holds the email alone, with %40 decoded to '@'; the tokens are not
    // part of it.
    EXPECT_EQ(*r, nlohmann::json({{"email", "user@example.invalid"}}));
    EXPECT_EQ(config::load_auth_token(), "AT-signed-in");
    EXPECT_EQ(config::load_refresh_token(), "RT-signed-in");
    auto reqs = svc.requests();
    // The session request is the only one the service receives. The sign-in page is just an
    // address handed to the opener.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer AT-signed-in");

    ASSERT_EQ(urls.size(), 1u);
    // rfind with position 0 compares only at the start, so this is a prefix test. All three ports
    // are free here, so the first of them must be in the address.
    EXPECT_EQ(urls[0].rfind(svc.base_url() + "/desktop-auth?redirect_uri=http%3A%2F%2Flocalhost%3A" +
                                std::to_string(base) + "%2Fcallback&state=", 0),
              0u)
        << urls[0];
    // 43 characters is the length of 32 bytes in base64url without padding: 256 bits at 6 per
    // character is 42.67, rounded up.
    EXPECT_TRUE(std::regex_match(query_value(urls[0], "state"), std::regex("[A-Za-z0-9_-]{43}")));
    EXPECT_EQ(urls[0].substr(urls[0].size() - 7), "&auto=1");
    auto oauth = messages("OAUTH");
    EXPECT_EQ(std::count_if(oauth.begin(), oauth.end(), [](auto& l) { return l.find("cancelling previous") != std::string::npos; }), 0);
    // The log may tell the length of the state but not its value; the address logged next has it
    // replaced by <redacted>.
    EXPECT_NE(std::find(oauth.begin(), oauth.end(), "starting desktop login via web redirect, state_len=43"), oauth.end());
    EXPECT_NE(std::find(oauth.begin(), oauth.end(),
                        "opening browser: " + svc.base_url() + "/desktop-auth?redirect_uri=http%3A%2F%2Flocalhost%3A" +
                            std::to_string(base) + "%2Fcallback&state=<redacted>&auto=1"),
              oauth.end());
    auto lic = messages("LICENSE");
    EXPECT_NE(std::find(lic.begin(), lic.end(), "desktop login completed: user@example.invalid"), lic.end());
    EXPECT_NE(std::find(lic.begin(), lic.end(), "hosted ASR config applied; restarting backend to load it on boot"), lic.end());
    // The pages heard what the sign-in waited for: the browser, with the address.
    auto waiting = shell.events("desktop-login-waiting");
    ASSERT_EQ(waiting.size(), 1u);
    // Unlike the log line, the event carries the full address with its state, since a user may
    // have to open exactly this one.
    EXPECT_EQ(waiting[0].payload, (nlohmann::json{{"browser_opened", true}, {"url", urls[0]}}));
}

// The opener's error is the system's text for ENOENT, and the sign-in keeps waiting.
// BrowserFailureFreesThePortAtOnce shows another error text ending it.
TEST_F(DesktopLogin, WithoutAProgramToOpenWebPagesTheAddressIsOfferedAndTheSignInWaits) {
    // No xdg-open at all: the user opens the address by hand, here right away.
    browser("access_token=AT-signed-in", "127.0.0.1", util::err(std::strerror(ENOENT)));
    // The session request fails, yet the command must succeed: signing in does not depend on
    // getting the hosted configuration.
    svc.route("POST", "/api/v1/sessions/create", FakeReply::json(500, "{}"));
    auto r = login_command();
    ASSERT_TRUE(r) << r.error();
    auto waiting = shell.events("desktop-login-waiting");
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].payload, (nlohmann::json{{"browser_opened", false}, {"url", urls.at(0)}}));
    auto oauth = messages("OAUTH");
    EXPECT_NE(std::find(oauth.begin(), oauth.end(),
                        "no program to open web pages (xdg-open: No such file or directory); waiting for the sign-in "
                        "address to be opened by hand"),
              oauth.end());
}

TEST_F(DesktopLogin, CancelEndsTheWaitingSignInAndKeepsItsPort) {
    browser(std::nullopt);
    auto t = auth::timings();
    // Longer than the 10 s waits below, so a sign-in that ends within them was ended by the cancel
    // and not by its time limit.
    t.login_deadline = 20s;
    auth::set_timings_for_testing(t);
    // Built by hand because login_command() blocks until the sign-in ends, while this test has to
    // send a second command in the meantime.
    app::Dispatcher d(shell, nullptr);
    app::register_auth_commands(d, opener);
    std::promise<util::Result<nlohmann::ordered_json>> p;
    d.invoke("start_desktop_login", nlohmann::json::object(), nullptr,
             [&](util::Result<nlohmann::ordered_json> r) { p.set_value(std::move(r)); });
    // The cancel must come after the sign-in has begun to wait, or there might be nothing to
    // cancel yet.
    ASSERT_TRUE(support::poll_until(10000ms, [&] { return !shell.events("desktop-login-waiting").empty(); }));
    std::promise<util::Result<nlohmann::ordered_json>> c;
    d.invoke("cancel_desktop_login", nlohmann::json::object(), nullptr,
             [&](util::Result<nlohmann::ordered_json> r) { c.set_value(std::move(r)); });
    EXPECT_TRUE(c.get_future().get());
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "login cancelled");
    // The sign-in page may still send the browser back: the port stays the program's.
    EXPECT_TRUE(answers_ended(port_of(urls.at(0))));
    // A held port does not count as a running sign-in, so a second cancel finds nothing to end.
    EXPECT_FALSE(auth::oauth::cancel_desktop_login());
}

TEST_F(DesktopLogin, AServiceErrorKeepsThePortHeld) {
    browser("error=access_denied");
    auto r = login_command();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "desktop auth returned error: access_denied");
    EXPECT_TRUE(answers_ended(port_of(urls.at(0))));
    // Nobody else can listen there meanwhile.
    asio::io_context io;
    // The bind has to fail while the ended sign-in's server holds the port. The error code of the
    // bind replaces that of the open.
    boost::system::error_code ec;
    tcp::acceptor other(io);
    other.open(tcp::v4(), ec);
    other.bind({asio::ip::make_address_v4("127.0.0.1"), port_of(urls.at(0))}, ec);
    EXPECT_TRUE(ec);
}

// An empty refresh token in the form still counts as a successful sign-in. The old one must go, or
// it would stay stored beside an access token it was not issued with.
TEST_F(DesktopLogin, NoRefreshTokenClearsThePreviousOne) {
    store_tokens("AT-previous", "RT-previous");
    svc.route("POST", "/api/v1/sessions/create", FakeReply::json(500, "{}"));
    browser("access_token=AT-signed-in&refresh_token=");
    auto r = login_command();
    ASSERT_TRUE(r) << r.error();
    // Without an email in the form the answer has null, and the log line says "unknown".
    EXPECT_EQ(*r, nlohmann::json({{"email", nullptr}}));
    EXPECT_EQ(config::load_auth_token(), "AT-signed-in");
    EXPECT_EQ(config::load_refresh_token(), "");
    auto lic = messages("LICENSE");
    EXPECT_NE(std::find(lic.begin(), lic.end(), "desktop login completed: unknown"), lic.end());
    EXPECT_NE(std::find(lic.begin(), lic.end(), "failed to apply hosted ASR config: server error: 500"), lic.end());
}

// The form brings a usable refresh token, but without an access token neither is written and the
// previous pair stays whole.
TEST_F(DesktopLogin, EmptyAccessTokenStoresNothing) {
    store_tokens("AT-previous", "RT-previous");
    browser("access_token=&refresh_token=RT-signed-in");
    auto r = login_command();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no access token received");
    EXPECT_EQ(config::load_auth_token(), "AT-previous");
    EXPECT_EQ(config::load_refresh_token(), "RT-previous");
}

TEST_F(DesktopLogin, PortFallbackAndExhaustion) {
    asio::io_context io;
    // This constructor opens, binds and listens at once, so the first port is taken before the
    // sign-in tries it.
    tcp::acceptor taken(io, {asio::ip::make_address_v4("127.0.0.1"), base});
    browser(std::nullopt);
    auto t = auth::timings();
    // No form is posted, so the sign-in can only end by this limit; it is short to keep the test
    // quick.
    t.login_deadline = 300ms;
    auth::set_timings_for_testing(t);
    auto r = auth::block_on(auth::oauth::desktop_login({}, opener));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "login timed out");
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_NE(urls[0].find("localhost%3A" + std::to_string(base + 1) + "%2F"), std::string::npos);
    auto oauth = messages("OAUTH");
    EXPECT_EQ(std::count_if(oauth.begin(), oauth.end(),
                            [&](auto& l) { return l.rfind("callback port " + std::to_string(base) + " unavailable: ", 0) == 0; }),
              1);

    // The timed-out sign-in's server lets its port go as it stops.
    tcp::acceptor second(io);
    // Takes the second port as soon as it is released. Each round needs a fresh socket, because a
    // failed bind leaves the acceptor open and opening an open one is an error.
    ASSERT_TRUE(support::poll_until(2000ms, [&] {
        boost::system::error_code ec;
        if (second.is_open()) second.close(ec);
        second.open(tcp::v4(), ec);
        second.bind({asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(base + 1)}, ec);
        if (!ec) second.listen(asio::socket_base::max_listen_connections, ec);
        return !ec;
    }));
    tcp::acceptor third(io, {asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(base + 2)});
    r = auth::block_on(auth::oauth::desktop_login({}, opener));
    ASSERT_FALSE(r);
    // Only the start of the message is compared; what follows the last colon is left open.
    EXPECT_EQ(r.error().rfind("no free callback port in " + std::to_string(base) + "-" + std::to_string(base + 2) + ": ", 0), 0u)
        << r.error();
    // The count is still that of the first sign-in: with no port to return to, the browser is not
    // opened.
    EXPECT_EQ(urls.size(), 1u);
}

TEST_F(DesktopLogin, APortTakenOnTheIpv6LoopbackIsSkipped) {
    // Another program listens on [::1] only, at the first port: a browser trying ::1 first would
    // hand it the tokens.
    asio::io_context io;
    tcp::acceptor squatter(io);
    squatter.open(tcp::v6());
    squatter.set_option(asio::ip::v6_only(true));
    squatter.bind({asio::ip::address_v6::loopback(), base});
    squatter.listen();
    // Posting through ::1 shows that the port finally chosen is served on the IPv6 loopback too.
    browser("access_token=AT-signed-in", "::1");
    auto r = auth::block_on(auth::oauth::desktop_login({}, opener));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->access_token, "AT-signed-in");
    ASSERT_EQ(urls.size(), 1u);
    EXPECT_NE(urls[0].find("localhost%3A" + std::to_string(base + 1) + "%2F"), std::string::npos) << urls[0];
    auto oauth = messages("OAUTH");
    EXPECT_EQ(std::count_if(oauth.begin(), oauth.end(),
                            [&](auto& l) { return l.rfind("callback port " + std::to_string(base) + " unavailable: ", 0) == 0; }),
              1);
    const std::string p = std::to_string(base + 1);
    EXPECT_NE(std::find(oauth.begin(), oauth.end(), "callback server bound on 127.0.0.1:" + p + " and [::1]:" + p),
              oauth.end());
}

TEST_F(DesktopLogin, AnOpenerThatExitsWithAFailureEndsTheSignInAtOnce) {
    const auto bin = support::make_temp_dir("tessivane-opener-");
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before anything runs it.
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 4\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    // Copied into a string because setenv may invalidate the pointer getenv returned. The script's
    // folder then goes in front of the old PATH, so it is found before any installed xdg-open.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    opener = process::open_in_default_app;
    auto t = auth::timings();
    // Far above the 5 s allowed below, so a quick end must come from the script's exit status and
    // not from the limit.
    t.login_deadline = 20s;
    auth::set_timings_for_testing(t);
    const auto began = std::chrono::steady_clock::now();
    auto r = login_command();
    const auto took = std::chrono::steady_clock::now() - began;
    ::setenv("PATH", old_path.c_str(), 1);
    // PATH and the folder are put back before the first ASSERT, which would leave the function on
    // failure and skip the clean-up.
    std::filesystem::remove_all(bin);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to open browser: xdg-open exited with status 4");
    EXPECT_LT(took, 5s);
    // The port may take a moment to be released, so the bind is tried again, each time with a new
    // acceptor that lets go when the round ends.
    EXPECT_TRUE(support::poll_until(2000ms, [&] {
        asio::io_context io;
        boost::system::error_code ec;
        tcp::acceptor again(io);
        again.open(tcp::v4(), ec);
        again.bind({asio::ip::make_address_v4("127.0.0.1"), base}, ec);
        return !ec;
    }));
    auto oauth = messages("OAUTH");
    EXPECT_NE(std::find(oauth.begin(), oauth.end(), "failed to open browser: xdg-open exited with status 4"), oauth.end());
}

TEST_F(DesktopLogin, AnOpenerThatFindsNoProgramLeavesTheAddressToTheUser) {
    // xdg-open's status 3: it found no program to open web pages.
    const auto bin = support::make_temp_dir("tessivane-opener-");
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 3\n";
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    opener = process::open_in_default_app;
    auto t = auth::timings();
    t.login_deadline = 20s;
    auth::set_timings_for_testing(t);
    svc.route("POST", "/api/v1/sessions/create", FakeReply::json(500, "{}"));
    // The command runs without blocking this thread, which has to play the user and post the form
    // itself.
    app::Dispatcher d(shell, nullptr);
    app::register_auth_commands(d, opener);
    std::promise<util::Result<nlohmann::ordered_json>> p;
    d.invoke("start_desktop_login", nlohmann::json::object(), nullptr,
             [&](util::Result<nlohmann::ordered_json> r) { p.set_value(std::move(r)); });
    // The wait is told once it stands, as opened or not, and once more if the opener then found
    // nothing; however the two race, the last word is that no browser has the address.
    const bool told = support::poll_until(10000ms, [&] {
        auto w = shell.events("desktop-login-waiting");
        // Looks at the latest event only, since an earlier one may still say that the browser was
        // opened.
        return !w.empty() && w.back().payload["browser_opened"] == false;
    });
    ::setenv("PATH", old_path.c_str(), 1);
    std::filesystem::remove_all(bin);
    ASSERT_TRUE(told);
    auto waiting = shell.events("desktop-login-waiting");
    ASSERT_LE(waiting.size(), 2u);
    // Two sequences are valid: a single false, or true followed by false. Both events must offer
    // the same address.
    if (waiting.size() == 2) {
        EXPECT_EQ(waiting[0].payload["browser_opened"], true);
    }
    const std::string url = waiting.back().payload["url"];
    EXPECT_EQ(waiting[0].payload["url"], url);
    // The user opens the address by hand.
    const std::string state = query_value(url, "state");
    secret(state);
    // The form goes to the port named in the event's address, with the state from it, just as a
    // page opened by hand would send it.
    send_form(port_of(url), "access_token=AT-signed-in&state=" + state);
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(config::load_auth_token(), "AT-signed-in");
}

TEST_F(DesktopLogin, BrowserFailureFreesThePortAtOnce) {
    opener = [](const std::string&, process::OpenerEnded) -> util::Status { return util::err("xdg-open not found"); };
    auto r = login_command();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "failed to open browser: xdg-open not found");
    asio::io_context io;
    boost::system::error_code ec;
    tcp::acceptor again(io);
    again.open(tcp::v4(), ec);
    // One try without polling: the port must already be free when the command returns, unlike
    // after a service error, where it stays held.
    again.bind({asio::ip::make_address_v4("127.0.0.1"), base}, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(messages("LICENSE").back(), "desktop login command failed: failed to open browser: xdg-open not found");
}

TEST_F(DesktopLogin, ANewerSignInStopsTheOlderServer) {
    browser(std::nullopt);
    auto t = auth::timings();
    // The first sign-in is not completed by anyone and ends by this limit, so it also sets how
    // long first.get() below takes.
    t.login_deadline = 1500ms;
    auth::set_timings_for_testing(t);
    // block_on would hold up the test, so the first sign-in gets its own thread. It works on a
    // copy of the opener because browser() replaces the member while it is still waiting.
    auto first = std::async(std::launch::async, [o = opener] { return auth::block_on(auth::oauth::desktop_login({}, o)); });
    // The second starts once the first one's server waits for its callback.
    auto first_waits = [&] {
        auto oauth = messages("OAUTH");
        return std::count(oauth.begin(), oauth.end(), "callback server ready") == 1;
    };
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!first_waits() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    // The loop above also ends when its time is up, so the condition is checked once more before
    // the second sign-in starts.
    ASSERT_TRUE(first_waits());
    browser("access_token=AT-signed-in");
    auto second = auth::block_on(auth::oauth::desktop_login({}, opener));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->access_token, "AT-signed-in");
    // The older sign-in reports a timeout, not a cancel: the newer one stops its server from
    // accepting a login but does not end its wait early.
    auto r = first.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "login timed out");
    ASSERT_EQ(urls.size(), 2u);
    // The first sign-in ended, but its server keeps its port until its time limit, answering with
    // the ended page; the second took the next port.
    EXPECT_EQ(port_of(urls[0]), base);
    EXPECT_EQ(port_of(urls[1]), base + 1) << urls[1];
    auto oauth = messages("OAUTH");
    EXPECT_EQ(std::count(oauth.begin(), oauth.end(), "cancelling previous login callback server"), 1);
}

}  // namespace
