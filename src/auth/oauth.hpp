// Browser sign-in: the loopback callback server with its pages (the bridge page posts the tokens
// from the URL fragment to /exchange) and the flow that binds it, opens the browser and waits for
// the outcome. Only one sign-in is served at a time.
#pragma once

#include "platform/process/open.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace auth::oauth {

struct LoginResult {
    std::string access_token;                  // never empty
    std::optional<std::string> email;          // present when the form had the key (may be empty)
    std::optional<std::string> refresh_token;  // present only when not empty
};

// The per-sign-in hand-over from the server to the command: empty, a result or an error text.
// Filled at most once.
class LoginResultSlot {
public:
    using Content = std::variant<std::monostate, LoginResult, std::string>;
    // Puts the outcome in when the slot is empty (true); a value already there stays.
    bool store(Content outcome);
    Content copy() const;
    bool empty() const;

private:
    mutable std::mutex mu_;
    Content content_;
};

// The stop switch of one callback-server run. Firing ends the sign-in: from then on the server
// answers every request with the page saying that the sign-in has ended, and it keeps its
// listeners until its deadline, so that no other program can take the port while the sign-in
// page may still send the browser there. Closing stops the run and frees the port at once (for a
// sign-in whose browser never opened).
class CancelHandle : public std::enable_shared_from_this<CancelHandle> {
public:
    explicit CancelHandle(boost::asio::strand<boost::asio::io_context::executor_type> strand);
    void fire();
    bool fired() const { return fired_.load(); }
    // Fires the handle and stops the run at once.
    void close_now();
    bool closed() const { return closed_.load(); }
    // Returns when closed (at once when it already was). Call on the handle's strand.
    boost::asio::awaitable<void> wait();

private:
    std::atomic<bool> fired_{false};
    std::atomic<bool> closed_{false};
    boost::asio::steady_timer timer_;
};

// Limits of one server run.
struct ServerLimits {
    std::chrono::milliseconds deadline{300000};  // the whole run, waiting for connections
    std::chrono::milliseconds read{10000};       // reading one request, for each connection
    std::size_t max_head = 8 * 1024;             // request line and headers
    std::size_t max_body = 16 * 1024;
    // Connections served side by side; one more closes the longest-waiting one that has not sent
    // its request yet.
    std::size_t max_connections = 16;
};

// The listening sockets of one callback port: 127.0.0.1 and ::1 on the same port, so that a
// browser trying either loopback address reaches this server and nobody else.
using Listeners = std::vector<boost::asio::ip::tcp::acceptor>;

using ParamMap = std::map<std::string, std::string>;
ParamMap parse_query(std::string_view target);
ParamMap parse_form(std::string_view body);

std::string exchange_page();
std::string error_page(std::string_view detail);
std::string success_page();
// The answer to every request once the sign-in has ended.
std::string ended_page();
// "HTTP/1.1 {code} {reason}\r\nContent-Type: ...\r\nContent-Length: ...\r\nConnection: close\r\n\r\n{body}"
std::string http_response(std::uint16_t status, std::string_view content_type, std::string_view body);

// What the connections of one server run share. Used on the run's strand only.
struct CallbackRun {
    std::string expected_state;
    std::shared_ptr<LoginResultSlot> slot;
    ServerLimits limits;
    std::uint16_t port = 0;                // the listeners', for the origin check
    std::shared_ptr<CancelHandle> cancel;  // may be null
    bool state_refusal_logged = false;     // a wrong state is logged once per sign-in
    // The sign-in is over: an outcome is stored or the program ended it.
    bool ended() const { return !slot->empty() || (cancel && cancel->fired()); }
};

// One accepted connection: its request read within the limits and answered. Nothing the peer
// sends or does ends more than this connection.
boost::asio::awaitable<void> serve_connection(boost::asio::ip::tcp::socket& socket, CallbackRun& run);
// The server loop on the listeners of one port, taking connections from whichever has one
// waiting and serving them side by side; returns at the deadline or when accepting fails. Once
// the sign-in has ended every request gets the ended page. Runs on the listeners' strand.
boost::asio::awaitable<void> callback_server(Listeners& listeners, std::string expected_state,
                                             std::shared_ptr<LoginResultSlot> slot, ServerLimits limits);
// The task body: the server until its deadline or until the handle is closed; the listeners and
// every open connection are closed on return.
boost::asio::awaitable<void> run_callback_server(Listeners listeners, std::string expected_state,
                                                 std::shared_ptr<LoginResultSlot> slot,
                                                 std::shared_ptr<CancelHandle> cancel, ServerLimits limits);

// n bytes of the secure random source as unpadded base64url.
util::Result<std::string> random_token(std::size_t n);
std::string redirect_uri(std::uint16_t port);
// An optional text as a log shows it: None, or Some("...") with quotes, backslashes and control
// characters escaped.
std::string debug_text(const std::optional<std::string>& v);

struct BoundListener {
    Listeners listeners;
    std::uint16_t port;
};
// The first port of the callback range that can be bound on both 127.0.0.1 and ::1 (on 127.0.0.1
// alone where the machine has no IPv6 loopback); each port skipped is logged.
util::Result<BoundListener> bind_callback_listener(boost::asio::strand<boost::asio::io_context::executor_type> strand);

// Opens the sign-in address in a browser and reports through `ended` how the opener ended; the
// program's is the default browser (xdg-open).
using BrowserOpener = process::Opener;

// What a started sign-in waits for: the browser, opened with the sign-in address, or, when no
// program to open web pages exists, the user opening that address by hand.
struct LoginWaiting {
    bool browser_opened;
    std::string url;  // the sign-in address, state included: for the panel, never for the log
};
using LoginProgress = std::function<void(const LoginWaiting&)>;

// The error text of a sign-in that the user cancelled.
inline constexpr std::string_view LOGIN_CANCELLED = "login cancelled";

// The whole browser flow: a LoginResult or an error text. `progress` hears when the sign-in has
// begun to wait, and again (from another thread) when the opener then finds no program to open
// web pages.
boost::asio::awaitable<util::Result<LoginResult>> desktop_login(LoginProgress progress = {},
                                                                BrowserOpener open_browser = process::open_in_default_app);
// Ends the sign-in in progress, whose flow then fails with LOGIN_CANCELLED; false when none was
// waiting.
bool cancel_desktop_login();
// Stops the servers of all sign-ins at once, ports and all (a test, before it ends).
void close_callback_servers_for_testing();

}  // namespace auth::oauth
