// The sign-in callback server case by case over real loopback connections, and its parsers.
#include "auth/oauth.hpp"
#include "fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
// It is 43 characters long, which the expected_len=43 in a log check below depends on. Its
// letters, digits, hyphens and underscore can stand in a query or form without percent encoding.
const std::string STATE = "S7aTe-value-of-the-test_0123456789abcdefghi";

// Sends the bytes, then reads until the server closes (or for at most 20 s); "" when no
// connection could be made.
std::string exchange_bytes(std::uint16_t port, const std::string& bytes, bool half_close = false) {
    // The calls on this socket are synchronous, so the context is never run. They block the test's
    // thread while the server works on the runtime's own io context.
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (ec) return "";
    const timeval limit{20, 0};
    ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The error is not looked at here: the server may refuse a request and close before it has
    // taken all the bytes, and its answer should still be read.
    asio::write(s, asio::buffer(bytes), ec);
    // Ends just the sending side. The server sees the end of the input but can still send its
    // answer over the open other half.
    if (half_close) s.shutdown(tcp::socket::shutdown_send, ec);
    std::string out;
    char buf[4096];
    for (;;) {
        std::size_t n = s.read_some(asio::buffer(buf), ec);
        // Appending before the error check loses nothing, since a failed read reports zero bytes.
        // Any error ends the loop, the normal end of the stream included, and what arrived so far
        // is returned.
        out.append(buf, n);
        if (ec) break;
    }
    return out;
}

// An acceptor can be moved but not copied, and a braced list would copy its elements, so the list
// is filled with push_back.
auth::oauth::Listeners one(tcp::acceptor acceptor) {
    auth::oauth::Listeners l;
    l.push_back(std::move(acceptor));
    return l;
}

// Tells whether the port is being listened on, not whether a sign-in is still running: an ended
// one keeps its port and still accepts.
bool can_connect(std::uint16_t port) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    return !ec;
}

// The extra headers go in front of Content-Type, so each must bring its own "\r\n". The length is
// taken from the body, which keeps the two consistent; the cases with a wrong length write their
// request by hand.
std::string post(const std::string& body, const std::string& extra_headers = "") {
    return "POST /exchange HTTP/1.1\r\nHost: localhost\r\n" + extra_headers +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A connection that stays open and sends nothing.
tcp::socket idle_peer(asio::io_context& io, std::uint16_t port) {
    // This overload of connect throws when it fails, so a test cannot go on with a peer that was
    // never connected. The io context must outlive the returned socket.
    tcp::socket s(io);
    s.connect({asio::ip::make_address_v4("127.0.0.1"), port});
    return s;
}

// Runs one real callback server per test. The test talks to it over loopback from its own thread,
// and reads the outcome from the shared slot and the log. The cancel handle ends the run, which
// would otherwise hold its port until the deadline.
class CallbackServer : public authtest::AccountTest {
protected:
    // The limits are set in constructors because SetUp passes them to the server. A derived
    // fixture can therefore still change them in its own constructor, as CallbackServerSlowPeers
    // does.
    CallbackServer() {
        limits.deadline = 20s;
        // Short, so that the silent and slow peers get their 408 soon; each of those cases has to
        // wait this long.
        limits.read = 300ms;
    }
    void SetUp() override {
        AccountTest::SetUp();
        secret(STATE);
        auto strand = asio::make_strand(util::runtime::io());
        // Port 0 lets the system pick a free one. This constructor also binds and listens, so a
        // client can connect even before the server's coroutine has begun to run.
        tcp::acceptor acceptor(strand, {asio::ip::make_address_v4("127.0.0.1"), 0});
        // Must be read before the acceptor is moved into the server below.
        port = acceptor.local_endpoint().port();
        cancel = std::make_shared<auth::oauth::CancelHandle>(strand);
        // The acceptor, the cancel handle and the coroutine share one strand, so their work does
        // not overlap. The future becomes ready when the coroutine has ended, which is how the
        // tests learn that the run is over.
        done = asio::co_spawn(strand,
                              auth::oauth::run_callback_server(one(std::move(acceptor)), STATE, slot, cancel, limits),
                              asio::use_future);
    }
    void TearDown() override {
        // Closing comes first, as a run whose sign-in has ended still keeps serving until its
        // deadline. The base teardown follows after the wait, so that the server is no longer at
        // work when the account setup is taken down.
        cancel->close_now();
        EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
        AccountTest::TearDown();
    }
    // Waits up to a second for the end, so a test that expects false here spends that whole
    // second.
    bool run_over() { return done.wait_for(1s) == std::future_status::ready; }
    // An unknown path gets 404 while the sign-in is open and 410 once it has ended, so the 404
    // proves more than a reachable port.
    bool still_serving() { return exchange_bytes(port, "GET /x HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 404 Error", 0) == 0; }
    // The sign-in is over but the port is still ours: every request gets the ended page.
    bool answers_ended() {
        const std::string answer = exchange_bytes(port, "GET /callback HTTP/1.1\r\n\r\n");
        return answer.rfind("HTTP/1.1 410 Error", 0) == 0 && answer.find("此次登录已结束") != std::string::npos;
    }

    auth::oauth::ServerLimits limits;
    std::uint16_t port = 0;
    // Written by the server and read by the tests through copy(). It holds monostate while there
    // is no outcome, a string after a failure and a LoginResult after a success.
    std::shared_ptr<auth::oauth::LoginResultSlot> slot = std::make_shared<auth::oauth::LoginResultSlot>();
    std::shared_ptr<auth::oauth::CancelHandle> cancel;
    std::future<void> done;
};

TEST_F(CallbackServer, BridgePageAndNotFound) {
    const std::string page = auth::oauth::exchange_page();
    EXPECT_EQ(exchange_bytes(port, "GET /callback HTTP/1.1\r\nHost: localhost\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    EXPECT_NE(page.find("history.replaceState"), std::string::npos);
    // The page has to rewrite its address before it posts to /exchange; the positions in its text
    // stand for that order.
    EXPECT_LT(page.find("history.replaceState"), page.find("fetch(\"/exchange\""));
    // An unknown path, the wrong method for each of the two known paths, and a method in lower
    // case, which does not count as GET.
    for (const char* req : {"GET /favicon.ico HTTP/1.1\r\n\r\n", "POST /callback HTTP/1.1\r\n\r\n",
                            "GET /exchange HTTP/1.1\r\n\r\n", "get /callback HTTP/1.1\r\n\r\n"})
        EXPECT_EQ(exchange_bytes(port, req),
                  "HTTP/1.1 404 Error\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot found")
            << req;
    // A target that merely begins with /callback is also given the bridge page.
    EXPECT_EQ(exchange_bytes(port, "GET /callbackx HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
    // Serving the page or refusing a path must not count as an outcome of the sign-in.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(slot->copy()));
}

// Every refusal here must leave the slot empty and the sign-in open, so that stray or foreign
// requests cannot end it before the real answer arrives.
TEST_F(CallbackServer, BoundsAndRefusalsKeepTheRunGoing) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string status_line;
        bool half_close = false;  // the peer ends its side after sending
    };
    // The head's 9000 letters exceed 8192 bytes. The large body is refused from its declared
    // 20000, above 16384, as none of it is sent. The foreign origin comes with the right state, so
    // the origin alone causes the 403. The cut body declares 100 bytes but delivers 16 before the
    // peer ends its side, so the server answers 400 without waiting for the rest. An unfinished
    // request line is still read once the peer is done, hence the 404 for favicon.ico.
    const Case cases[] = {
        {"empty line", "\r\n", "HTTP/1.1 400 Bad Request"},
        {"one word", "GET\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"head over 8 KiB", "GET /callback HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"body over 16 KiB", "POST /exchange HTTP/1.1\r\nContent-Length: 20000\r\n\r\n", "HTTP/1.1 413 Error"},
        {"foreign origin", post("access_token=abc&state=" + STATE, "Origin: https://evil.invalid\r\n"), "HTTP/1.1 403 Error"},
        {"wrong state", post("access_token=abc&state=other"), "HTTP/1.1 400 Bad Request"},
        {"foreign error page as an image",
         "GET /callback?error=x&error_description=forged HTTP/1.1\r\nSec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"foreign error page in a frame",
         "GET /callback?error=x HTTP/1.1\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"foreign error page fetched", "GET /callback?error=x HTTP/1.1\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"error navigation with another state",
         "GET /callback?error=x&state=other HTTP/1.1\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"byte 0xFF in the request line", "GET /callback\xff HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"byte 0xFF in a header", "GET /callback HTTP/1.1\r\nX-Name: \xff\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"error with another state", "GET /callback?error=x&state=other HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"posted error without the state", post("error=x"), "HTTP/1.1 400 Bad Request"},
        {"cut body", "POST /exchange HTTP/1.1\r\nContent-Length: 100\r\n\r\naccess_token=abc", "HTTP/1.1 400 Bad Request", true},
        {"no line feed, peer done", "GET /favicon.ico", "HTTP/1.1 404 Error", true},
        {"silent peer", "", "HTTP/1.1 408 Error"},
        {"slow request", "GET /callback HTTP/1.1\r\nHost: loc", "HTTP/1.1 408 Error"},
    };
    for (const auto& c : cases) {
        const std::string answer = exchange_bytes(port, c.bytes, c.half_close);
        EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << c.name;
        // Asked again after every case over a new connection, so a run that ended is blamed on the
        // case that caused it.
        EXPECT_TRUE(still_serving()) << c.name;
    }
    EXPECT_TRUE(std::holds_alternative<std::monostate>(slot->copy()));
    // The refusal must repeat neither the state that was received nor the one that was expected.
    const std::string wrong = exchange_bytes(port, post("access_token=abc&state=other"));
    EXPECT_NE(wrong.find("invalid state parameter"), std::string::npos);
    EXPECT_EQ(wrong.find("other"), std::string::npos);
    EXPECT_EQ(wrong.find(STATE), std::string::npos);
    // A wrong state is logged once for the whole sign-in, not for every refused request.
    auto lines = messages("OAUTH");
    // At least two posts have carried a wrong state by now, the one in the table and the one
    // above, yet one line is expected.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.find("match=false") != std::string::npos; }), 1);
    // Only the lengths are logged, not the values: 43 for STATE and 5 for "other".
    EXPECT_NE(std::find(lines.begin(), lines.end(), "callback state check: expected_len=43 received_len=5 match=false"),
              lines.end());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "invalid state parameter"), 1);
}

TEST_F(CallbackServer, ABadByteAResetAndIdlePeersEndOnlyTheirConnections) {
    EXPECT_EQ(exchange_bytes(port, "GET /callback\xff HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 400 Bad Request", 0), 0u);
    {
        // A peer that resets its connection halfway through its request.
        asio::io_context io;
        tcp::socket s = idle_peer(io, port);
        asio::write(s, asio::buffer(std::string("GET /callback HTTP/1.1\r\n")));
        // Lingering with a time of zero makes close() send a reset instead of the normal end of
        // the stream, so the server's read fails with an error.
        s.set_option(asio::socket_base::linger(true, 0));
        s.close();
    }
    EXPECT_TRUE(still_serving());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(slot->copy()));
    // The same sign-in must still be able to succeed after the bad byte and the reset, not just
    // answer with 404.
    EXPECT_EQ(exchange_bytes(port, post("access_token=abc&state=" + STATE)).rfind("HTTP/1.1 200 OK", 0), 0u);
    auto content = slot->copy();
    ASSERT_TRUE(std::holds_alternative<auth::oauth::LoginResult>(content));
    EXPECT_EQ(std::get<auth::oauth::LoginResult>(content).access_token, "abc");
}

class CallbackServerSlowPeers : public CallbackServer {
protected:
    // Longer than the test's wait for an answer: a peer served one after another would hold the
    // browser's requests back until the test gives up.
    CallbackServerSlowPeers() { limits.read = 60s; }
};

TEST_F(CallbackServerSlowPeers, IdlePeersDoNotHoldUpTheBrowser) {
    asio::io_context io;
    std::vector<tcp::socket> idle;
    // With a read limit of 60 s none of these five times out during the test, so the answer below
    // must come while they are all still connected.
    for (int i = 0; i < 5; ++i) idle.push_back(idle_peer(io, port));
    EXPECT_EQ(exchange_bytes(port, "GET /callback HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
    // More silent peers than the server serves at once: the longest waiting ones are let go.
    for (int i = 0; i < 20; ++i) idle.push_back(idle_peer(io, port));
    EXPECT_EQ(exchange_bytes(port, post("access_token=abc&state=" + STATE)).rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_TRUE(std::holds_alternative<auth::oauth::LoginResult>(slot->copy()));
    char c;
    boost::system::error_code ec;
    // The front element is the oldest connection. Getting eof at once means the server closed it
    // in the normal way and sent it nothing, not even a 408.
    idle.front().read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

TEST_F(CallbackServer, SuccessStoresTheResult) {
    // The origin is the server's own localhost address with its port, which is accepted where a
    // foreign one gets 403.
    const std::string answer = exchange_bytes(
        port, post("access_token=abc&refresh_token=&state=" + STATE + "&email=", "Origin: http://localhost:" +
                                                                                  std::to_string(port) + "\r\n"));
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_NE(answer.find("登录成功"), std::string::npos);
    auto content = slot->copy();
    auto* result = std::get_if<auth::oauth::LoginResult>(&content);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->access_token, "abc");
    // The two empty fields are treated differently: an empty email is kept as "", while an empty
    // refresh token counts as absent.
    EXPECT_EQ(result->email, "");
    EXPECT_FALSE(result->refresh_token);
    // The port stays held while the sign-in page might still send the browser: a second post is
    // answered with the ended page and changes nothing.
    const std::string again = exchange_bytes(port, post("access_token=other&state=" + STATE));
    EXPECT_EQ(again.rfind("HTTP/1.1 410 Error", 0), 0u);
    EXPECT_EQ(std::get<auth::oauth::LoginResult>(slot->copy()).access_token, "abc");
    EXPECT_TRUE(answers_ended());
    // The sign-in has its result, but the run goes on holding the port until it is closed or
    // reaches its deadline.
    EXPECT_FALSE(run_over());
    auto lines = messages("OAUTH");
    // The log tells an empty email, Some(""), from a missing one, and gives the token's length, 3
    // for "abc", in place of its text.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "access token received: email=Some(\"\") token_len=3 refresh_token_present=false"),
              lines.end());
}

// Unlike a wrong state, an empty token sent with the right state is an outcome: it is stored as an
// error and ends the sign-in.
TEST_F(CallbackServer, EmptyAccessTokenIsRefused) {
    const std::string answer = exchange_bytes(port, post("access_token=&state=" + STATE));
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request", 0), 0u);
    EXPECT_NE(answer.find("no access token received"), std::string::npos);
    EXPECT_EQ(std::get<std::string>(slot->copy()), "no access token received");
    EXPECT_TRUE(answers_ended());
}

TEST_F(CallbackServer, ErrorFromTheSignInPageEndsTheRun) {
    // The description decodes to a script element followed by CR, LF and "forged". It is used in
    // place of the bare error code x.
    const std::string answer = exchange_bytes(
        port, "GET /callback?error=x&error_description=%3Cscript%3Ealert(1)%3C/script%3E%0D%0Aforged&state=" + STATE +
                  " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request", 0), 0u);
    // The page shows the text with its angle brackets escaped, while the slot keeps the decoded
    // text as it came, line break included.
    EXPECT_NE(answer.find("desktop auth returned error: &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(answer.find("<script>alert"), std::string::npos);
    EXPECT_EQ(std::get<std::string>(slot->copy()), "desktop auth returned error: <script>alert(1)</script>\r\nforged");
    EXPECT_TRUE(answers_ended());
    // The decoded line break must not split the log entry: a record whose whole message is
    // "forged" would mean that the sender had written a line of its own.
    for (auto& r : records()) EXPECT_NE(r.message, "forged");
}

// The sign-in page reports its failure without the state. The browser's navigation to it ends the
// sign-in at once, as does a request of a browser that sends no fetch metadata.
TEST_F(CallbackServer, TheServicesStatelessErrorThroughANavigationEndsTheSignIn) {
    // Mode navigate with destination document marks a page load in the browser's main window. That
    // is enough here without a state, although the request is cross-site; the same error as an
    // image, in a frame or from a fetch is refused.
    const std::string answer = exchange_bytes(
        port, "GET /callback?error=access_denied&error_description=The%20user%20said%20no HTTP/1.1\r\n"
              "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request", 0), 0u);
    EXPECT_NE(answer.find("desktop auth returned error: The user said no"), std::string::npos);
    EXPECT_EQ(std::get<std::string>(slot->copy()), "desktop auth returned error: The user said no");
    EXPECT_TRUE(answers_ended());
}

TEST_F(CallbackServer, TheStatelessErrorOfABrowserWithoutFetchMetadata) {
    exchange_bytes(port, "GET /callback?error=access_denied HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // Without a description the error code itself becomes the text.
    EXPECT_EQ(std::get<std::string>(slot->copy()), "desktop auth returned error: access_denied");
}

TEST_F(CallbackServer, AnEndedSignInKeepsItsPortUntilClosed) {
    // Firing ends the sign-in but not the run. A post with the right state then gets 410, and the
    // slot stays empty.
    cancel->fire();
    EXPECT_TRUE(answers_ended());
    EXPECT_EQ(exchange_bytes(port, post("access_token=abc&state=" + STATE)).rfind("HTTP/1.1 410 Error", 0), 0u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(slot->copy()));
    EXPECT_FALSE(run_over());
    cancel->close_now();
    // Checked before the port, because the server closes on its own strand and close_now may
    // return before that has happened.
    EXPECT_TRUE(run_over());
    EXPECT_FALSE(can_connect(port));
}

TEST(CallbackDeadline, EndsAndReleasesThePort) {
    test::ConfigSandbox sandbox;
    auto strand = asio::make_strand(util::runtime::io());
    tcp::acceptor acceptor(strand, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    auto slot = std::make_shared<auth::oauth::LoginResultSlot>();
    auth::oauth::ServerLimits limits;
    // Far below the two seconds waited for the future, so a late end is seen as a failure.
    limits.deadline = 200ms;
    auto done = asio::co_spawn(strand,
                               auth::oauth::run_callback_server(one(std::move(acceptor)), STATE, slot,
                                                                std::make_shared<auth::oauth::CancelHandle>(strand), limits),
                               asio::use_future);
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    auto lines = support::log_messages(sandbox.app_dir(), "OAUTH");
    // Compares the whole list, so any additional line from the server under this tag fails the
    // test as well.
    EXPECT_EQ(lines, (std::vector<std::string>{"callback server ready",
                                               "callback server timed out, shutting down and releasing port"}));
    asio::io_context io;
    tcp::acceptor again(io);
    boost::system::error_code ec;
    // Opened step by step, the acceptor does not get the reuse_address option that the constructor
    // with an endpoint sets by default. The bind therefore tests strictly whether the port is
    // free.
    again.open(tcp::v4(), ec);
    again.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
}

TEST(CallbackDeadline, AnEndedSignInLetsThePortGoAtTheDeadline) {
    test::ConfigSandbox sandbox;
    auto strand = asio::make_strand(util::runtime::io());
    tcp::acceptor acceptor(strand, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    auto cancel = std::make_shared<auth::oauth::CancelHandle>(strand);
    // Fired before the server starts, so the run has to notice a handle that was already used
    // rather than wait for a later signal.
    cancel->fire();
    auth::oauth::ServerLimits limits;
    limits.deadline = 500ms;
    auto done = asio::co_spawn(strand,
                               auth::oauth::run_callback_server(one(std::move(acceptor)), STATE,
                                                                std::make_shared<auth::oauth::LoginResultSlot>(), cancel, limits),
                               asio::use_future);
    // Nothing calls close_now here; the run must end by itself after its 500 ms.
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(can_connect(port));
    auto lines = support::log_messages(sandbox.app_dir(), "OAUTH");
    // The wording differs from the timeout line of a sign-in still waiting, so the log shows which
    // of the two ended at the deadline.
    EXPECT_EQ(lines.back(), "callback server reached the sign-in's time limit, releasing port");
}

TEST(CallbackParsers, QueryAndForm) {
    using auth::oauth::ParamMap;
    EXPECT_EQ(auth::oauth::parse_query("/callback"), ParamMap{});
    // The split is at the first equals sign, giving a the value "b=c". Empty pieces and the bare x
    // are dropped, while "e=" stays with an empty value. %41 decodes to the key A, %zz is no hex
    // pair and stays as it is, and a plus is not turned into a blank.
    EXPECT_EQ(auth::oauth::parse_query("/callback?a=b=c&&x&e=&%41=%zz&p=a+b"),
              (ParamMap{{"a", "b=c"}, {"e", ""}, {"A", "%zz"}, {"p", "a+b"}}));
    // The later of two equal keys wins. A lone 0xFF byte is not valid UTF-8 and leaves an empty
    // value, while the cut-off %4 is kept as text.
    EXPECT_EQ(auth::oauth::parse_form("state=a&state=b&bad=%FF&tail=%4"),
              (ParamMap{{"state", "b"}, {"bad", ""}, {"tail", "%4"}}));
    // Quotes, backslashes and line feeds are escaped, so the value stays on one line.
    EXPECT_EQ(auth::oauth::debug_text(std::string("a\"b\\c\n")), "Some(\"a\\\"b\\\\c\\n\")");
    EXPECT_EQ(auth::oauth::debug_text(std::nullopt), "None");
}

TEST(CallbackParsers, ContentLengthForms) {
    // Exercised through a server: any case, blanks, a plus sign; a trailing letter means no body.
    test::ConfigSandbox sandbox;
    auto strand = asio::make_strand(util::runtime::io());
    tcp::acceptor acceptor(strand, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const std::uint16_t port = acceptor.local_endpoint().port();
    auto slot = std::make_shared<auth::oauth::LoginResultSlot>();
    auto cancel = std::make_shared<auth::oauth::CancelHandle>(strand);
    auto done = asio::co_spawn(strand, auth::oauth::run_callback_server(one(std::move(acceptor)), "s", slot, cancel, {}),
                               asio::use_future);
    // "5x" is not a number, so the five bytes after the head are not read as a form, and the slot
    // must stay empty.
    exchange_bytes(port, "POST /exchange HTTP/1.1\r\ncontent-LENGTH: 5x\r\n\r\nstate");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(slot->copy()));
    // The second length wins over the first, and its blanks and plus sign are accepted. The body
    // is exactly 24 bytes: 7 for the state, 1 for the ampersand and 16 for the token field. Had
    // the 1 been used, the form would have been just "s".
    exchange_bytes(port, "POST /exchange HTTP/1.1\r\nContent-Length: 1\r\ncontent-LENGTH:   +24 \r\n\r\nstate=s&access_token=tok");
    cancel->close_now();
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    auto content = slot->copy();
    ASSERT_TRUE(std::holds_alternative<auth::oauth::LoginResult>(content));
    EXPECT_EQ(std::get<auth::oauth::LoginResult>(content).access_token, "tok");
}

}  // namespace
