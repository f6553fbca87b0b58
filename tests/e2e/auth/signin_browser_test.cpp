// Sign-in end to end with a real browser: start_desktop_login opens the sign-in page through
// xdg-open (a script on PATH that starts headless chromium), the fake service's page sends the
// browser back to the callback with the tokens in the fragment, and the bridge page posts them.
#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "auth/oauth.hpp"
#include "auth/timings.hpp"
#include "config/tokens.hpp"
#include "ipc/backend.hpp"
#include "net/endpoints.hpp"
#include "support/app_env.hpp"
#include "support/app_process.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_service.hpp"
#include "support/fake_shell.hpp"
#include "support/skip.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
// The log check at the end of the first test searches for these strings, so each must be a text
// that no ordinary log line would hold by chance.
const std::string ACCESS = "AT-e2e-browser-access-token";
const std::string REFRESH = "RT-e2e-browser-refresh-token";
const std::string KEY = "e2e-client-key-value-not-for-logs";

// Letters, digits and - _ . ~ pass unchanged, every other byte becomes % and two hex digits: '/'
// is 0x2F, so hex[2] and hex[15] give "%2F". The state goes through this so that a '&' or '+' in
// it cannot be read as part of the fragment's own syntax.
std::string url_encode(const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // As a signed char a byte above 0x7F would be negative, which std::isalnum does not accept and
    // which would index hex out of range.
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
        else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::uint16_t port_of(const std::string& redirect) {
    const auto colon = redirect.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(redirect.substr(colon + 1)));
}

// One GET to the callback server; its whole answer, "" when nothing listens.
std::string get(std::uint16_t port, const std::string& target, const std::string& headers = "") {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) return "";
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
    boost::asio::write(s, boost::asio::buffer(req), ec);
    // Reading goes on until an error, and the server closing the connection counts as one (end of
    // file). There is no timeout: the call returns only once the peer has closed or reset. A
    // failed write leaves ec set, so the loop is skipped and the answer is "".
    std::string out;
    char buf[4096];
    while (!ec) out.append(buf, s.read_some(boost::asio::buffer(buf), ec));
    return out;
}

// Ties the program's sign-in code to a real browser and a fake service. SetUp changes process-wide
// things (PATH, endpoints, timings) before a test invokes the command; the /desktop-auth handler
// notes the state and redirect address the program sent, for the tests to check.
class SignInBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v chromium >/dev/null 2>&1") != 0) SKIP_MISSING() << "chromium is not installed";
        bin = support::make_temp_dir("tessivane-xdg-");
        const auto script = bin / "xdg-open";
        // The shell writes its own pid and then execs chromium, which keeps that pid, so
        // browser.pid names the browser itself. Profile and output lie in the same temporary
        // folder: each test starts with a fresh profile, and browser.log can be quoted when no
        // answer comes.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "echo $$ > '" << (bin / "browser.pid").string() << "'\n"
                                 "exec chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                                 "--disable-background-networking --disable-component-update --disable-sync "
                                 "--user-data-dir='" << (bin / "profile").string() << "' \"$1\" >'"
                              << (bin / "browser.log").string() << "' 2>&1\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        // The folder goes in front of the old PATH, so this xdg-open is found before an installed
        // one.
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);

        net::set_endpoints_for_testing({svc.base_url(), svc.base_url(), svc.base_url() + "/desktop-auth", KEY});
        auth::Timings t;
        // Shorter than the 90 s the tests wait for an answer, so the program's own deadline passes
        // before a test gives up.
        t.login_deadline = 60s;
        auth::set_timings_for_testing(t);

        svc.route("GET", "/desktop-auth", [this](const test::FakeRequest& r) {
            state = r.param("state").value_or("");
            redirect = r.param("redirect_uri").value_or("");
            test::FakeReply reply = test::FakeReply::text(302, "");
            reply.headers = {{"Location", redirect + "#access_token=" + ACCESS + "&refresh_token=" + REFRESH +
                                              "&state=" + url_encode(state) + "&email=user%40example.invalid"}};
            return reply;
        });
        svc.route("POST", "/api/v1/sessions/create",
                  test::FakeReply::json(200, R"({"session_token":"ST-e2e","gateway_url":"wss://gw.invalid","provider":"p",)"
                                             R"("session_id":"e2e","expires_at":"2099-01-01T00:00:00Z","expires_in":60,)"
                                             R"("heartbeat_interval":1,"heartbeat_timeout":2})"));
    }

    // gtest calls this even when SetUp stopped early, so each step must cope with things never
    // set. The browser is killed before its folder is removed, as its pid file and its profile are
    // both in there.
    void TearDown() override {
        auth::oauth::close_callback_servers_for_testing();
        std::ifstream pidfile(bin / "browser.pid");
        pid_t pid = 0;
        // Without a readable pid nothing may be signalled: kill with pid 0 would hit the test's
        // own process group.
        if (pidfile >> pid && pid > 0) ::kill(pid, SIGKILL);
        ipc::stop_python_backend(*state_.backend);
        if (!old_path.empty()) ::setenv("PATH", old_path.c_str(), 1);
        auth::set_timings_for_testing({});
        std::error_code ec;
        std::filesystem::remove_all(bin, ec);
    }

    // Runs start_desktop_login as the page does and gives its answer.
    util::Result<nlohmann::ordered_json> sign_in() {
        app::Dispatcher d(shell, &state_);
        app::register_all(d);
        std::promise<util::Result<nlohmann::ordered_json>> p;
        // The callback must come exactly once, since a second set_value on the same promise
        // throws.
        d.invoke("start_desktop_login", nlohmann::json::object(), nullptr,
                 [&](util::Result<nlohmann::ordered_json> r) { p.set_value(std::move(r)); });
        auto f = p.get_future();
        if (f.wait_for(90s) != std::future_status::ready)
            return util::err("no answer; browser log:\n" + sandbox.read(bin / "browser.log"));
        return f.get();
    }

    test::ConfigSandbox sandbox;
    test::FakeService svc;
    std::filesystem::path bin;
    // state and redirect stay empty until the browser has asked for /desktop-auth.
    std::string old_path, state, redirect;
    app::AppState state_;
    fake::FakeShell shell;
};

TEST_F(SignInBrowser, TokensStoredSessionOpenedBackendRestarted) {
    // An older token is there first, so finding REFRESH afterwards shows that the sign-in replaced
    // it.
    ASSERT_TRUE(config::store_refresh_token("RT-earlier-account"));
    // Declared here rather than through sign_in(), so the dispatcher is still alive while the test
    // waits for the backend restart that follows the answer.
    app::Dispatcher d(shell, &state_);
    app::register_all(d);
    std::promise<util::Result<nlohmann::ordered_json>> p;
    d.invoke("start_desktop_login", nlohmann::json::object(), nullptr,
             [&](util::Result<nlohmann::ordered_json> r) { p.set_value(std::move(r)); });
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(90s), std::future_status::ready) << "no answer; browser log:\n"
                                                          << sandbox.read(bin / "browser.log");
    auto answer = f.get();
    ASSERT_TRUE(answer) << answer.error();
    // The answer is an ordered_json; it is converted so that both sides have the same type.
    EXPECT_EQ(nlohmann::json(*answer), nlohmann::json({{"email", "user@example.invalid"}}));

    EXPECT_EQ(config::load_auth_token(), ACCESS);
    EXPECT_EQ(config::load_refresh_token(), REFRESH);
    ASSERT_EQ(svc.count("POST", "/api/v1/sessions/create"), 1u);
    for (auto& r : svc.requests())
        if (r.path == "/api/v1/sessions/create") {
            EXPECT_EQ(r.header("authorization"), "Bearer " + ACCESS);
        }
    // The sign-in page has to be the first request of all: the session needs the access token,
    // which only that page's redirect hands out.
    auto page = svc.requests().at(0);
    EXPECT_EQ(page.param("auto"), "1");
    EXPECT_EQ(state.size(), 43u);

    // The backend restart runs on its own; it ends with a running backend in the slot.
    EXPECT_TRUE(support::poll_until(30s, [&] { return ipc::get_backend_running(*state_.backend); }));

    // The callback port stays the program's once the sign-in is over, answering with the ended
    // page: the sign-in page may still send a browser there.
    EXPECT_NE(get(port_of(redirect), "/callback").find("此次登录已结束"), std::string::npos);

    // Read after the restart and the extra callback request, so that what they logged is searched
    // too. The last check, for a line that must be there, keeps an empty log from passing as one
    // without secrets.
    const std::string log = sandbox.log_text();
    for (const std::string& secret : {ACCESS, REFRESH, state, KEY, std::string("ST-e2e")})
        EXPECT_EQ(log.find(secret), std::string::npos) << "a secret reached the log";
    EXPECT_NE(log.find("desktop login completed: user@example.invalid"), std::string::npos);
}

// Other peers on the callback port before the browser comes back: a byte that is not UTF-8, a
// connection reset halfway and five connections that send nothing and stay open. The browser's
// sign-in still completes.
TEST_F(SignInBrowser, BadBytesResetsAndIdlePeersDoNotStopTheSignIn) {
    // The sockets in idle refer to this io_context, so it is declared first and destroyed last.
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> idle;
    svc.route("GET", "/desktop-auth", [&](const test::FakeRequest& r) {
        state = r.param("state").value_or("");
        redirect = r.param("redirect_uri").value_or("");
        const std::uint16_t port = port_of(redirect.substr(0, redirect.rfind('/')));
        const boost::asio::ip::tcp::endpoint at{boost::asio::ip::make_address_v4("127.0.0.1"), port};
        get(port, "/callback\xff");
        {
            boost::asio::ip::tcp::socket s(io);
            s.connect(at);
            // No blank line follows, so the request is still incomplete when the connection goes.
            boost::asio::write(s, boost::asio::buffer(std::string("GET /callback HTTP/1.1\r\n")));
            // Lingering for 0 seconds makes close() send a reset instead of an orderly end.
            s.set_option(boost::asio::socket_base::linger(true, 0));
            s.close();
        }
        for (int i = 0; i < 5; ++i) {
            idle.emplace_back(io);
            idle.back().connect(at);
        }
        test::FakeReply reply = test::FakeReply::text(302, "");
        reply.headers = {{"Location", redirect + "#access_token=" + ACCESS + "&refresh_token=" + REFRESH +
                                          "&state=" + url_encode(state) + "&email=user%40example.invalid"}};
        return reply;
    });
    auto answer = sign_in();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(config::load_auth_token(), ACCESS);
    EXPECT_EQ(idle.size(), 5u);
}

// The sign-in page's failure comes back without the state, as a navigation of the browser: the
// sign-in ends at once with the service's description, and the port stays the program's.
TEST_F(SignInBrowser, TheServicesErrorEndsTheSignIn) {
    svc.route("GET", "/desktop-auth", [this](const test::FakeRequest& r) {
        redirect = r.param("redirect_uri").value_or("");
        test::FakeReply reply = test::FakeReply::text(302, "");
        // The error is in the query, not the fragment, so it reaches the callback server with the
        // request itself. Each %20 must come back as a space in the message expected below.
        reply.headers = {{"Location", redirect + "?error=access_denied&error_description=The%20account%20is%20locked"}};
        return reply;
    });
    auto answer = sign_in();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "desktop auth returned error: The account is locked");
    EXPECT_EQ(config::load_auth_token(), "");
    const std::string ended = get(port_of(redirect), "/callback");
    EXPECT_NE(ended.find("此次登录已结束"), std::string::npos) << ended;
}

// The same failure as an image of another page does not end the sign-in: the browser, sent back
// with the tokens afterwards, completes it.
TEST_F(SignInBrowser, TheSameErrorAsAnImageDoesNot) {
    svc.route("GET", "/desktop-auth", [this](const test::FakeRequest& r) {
        state = r.param("state").value_or("");
        redirect = r.param("redirect_uri").value_or("");
        const std::string back = redirect + "#access_token=" + ACCESS + "&refresh_token=" + REFRESH +
                                 "&state=" + url_encode(state) + "&email=user%40example.invalid";
        // Whether the callback's answer to the image request counts as a loaded image or a failed
        // one, the page then moves on to the address with the tokens. The forged error has thus
        // been answered before the real return.
        test::FakeReply reply = test::FakeReply::text(
            200, "<!DOCTYPE html><img src=\"" + redirect + "?error=access_denied&error_description=forged\" "
                 "onerror=\"location.href='" + back + "'\" onload=\"location.href='" + back + "'\">");
        // The image tag and its handlers only work if the browser takes the body as HTML.
        reply.headers = {{"Content-Type", "text/html"}};
        return reply;
    });
    auto answer = sign_in();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(config::load_auth_token(), ACCESS);
    const std::string log = sandbox.log_text();
    // The image request carried no state, which is what the log must say; its description must not
    // get there.
    EXPECT_NE(log.find("invalid state parameter"), std::string::npos);
    EXPECT_EQ(log.find("forged"), std::string::npos);
}

}  // namespace
