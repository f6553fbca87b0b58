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

private:
    mutable std::mutex mu_;
    Content content_;
};

// The stop switch of one callback-server run: firing wakes the server, which then closes its
// connection and its listener.
class CancelHandle : public std::enable_shared_from_this<CancelHandle> {
public:
    explicit CancelHandle(boost::asio::strand<boost::asio::io_context::executor_type> strand);
    void fire();
    bool fired() const { return fired_.load(); }
    // Returns when fired (at once when it already was). Call on the handle's strand.
    boost::asio::awaitable<void> wait();

private:
    std::atomic<bool> fired_{false};
    boost::asio::steady_timer timer_;
};

// Limits of one server run.
struct ServerLimits {
    std::chrono::milliseconds deadline{300000};  // the whole run, waiting for connections
    std::chrono::milliseconds read{10000};       // reading one request
    std::size_t max_head = 8 * 1024;             // request line and headers
    std::size_t max_body = 16 * 1024;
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
// "HTTP/1.1 {code} {reason}\r\nContent-Type: ...\r\nContent-Length: ...\r\nConnection: close\r\n\r\n{body}"
std::string http_response(std::uint16_t status, std::string_view content_type, std::string_view body);

// One accepted connection: its request read within the limits and answered; true when the run
// ends with it. `port` is the listener's, for the origin check.
boost::asio::awaitable<bool> serve_connection(boost::asio::ip::tcp::socket& socket, const std::string& expected_state,
                                              LoginResultSlot& slot, const ServerLimits& limits, std::uint16_t port);
// The server loop on the listeners of one port, taking connections from whichever has one
// waiting; returns when the run ends (outcome stored, deadline, accept failure, broken request
// line). Runs on the listeners' strand.
boost::asio::awaitable<void> callback_server(Listeners& listeners, std::string expected_state,
                                             std::shared_ptr<LoginResultSlot> slot, ServerLimits limits);
// The task body: the server until it ends or the handle fires; the listeners are closed on return.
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

// Opens the URL in the default browser (xdg-open) and reports through `ended` how the opener
// ended; replaceable in tests.
using BrowserOpener = std::function<util::Status(const std::string& url, process::OpenerEnded ended)>;
void set_browser_opener_for_testing(BrowserOpener opener);

// The whole browser flow: a LoginResult or an error text.
boost::asio::awaitable<util::Result<LoginResult>> desktop_login();

}  // namespace auth::oauth
