// The browser sign-in flow: supersede the previous sign-in, bind the callback port, open the
// sign-in page, serve the callback and wait for its outcome, or for the user to cancel it. The
// state is never logged.
#include "auth/async.hpp"
#include "auth/oauth.hpp"
#include "auth/timings.hpp"
#include "config/log.hpp"
#include "net/endpoints.hpp"
#include "net/http.hpp"
#include "platform/process/open.hpp"
#include "util/log_text.hpp"
#include "util/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace auth::oauth {
namespace {

namespace asio = boost::asio;
constexpr std::string_view LOGIN_TAG = "OAUTH";

// A started sign-in: the slot its command waits on and its server's stop switch.
struct Started {
    std::shared_ptr<LoginResultSlot> slot;
    std::shared_ptr<CancelHandle> cancel;
};

// The sign-in in progress, and the servers of every sign-in that may still hold its port.
std::mutex ACTIVE_LOGIN_MU;
std::optional<Started> ACTIVE_LOGIN;
std::vector<std::weak_ptr<CancelHandle>> SERVERS;

asio::awaitable<LoginResultSlot::Content> wait_for_login_result(std::shared_ptr<LoginResultSlot> slot,
                                                                std::chrono::milliseconds poll) {
    for (;;) {
        auto content = slot->copy();
        if (!std::holds_alternative<std::monostate>(content)) co_return content;
        co_await sleep_for(poll);
    }
}

// One listening socket on the address and port; an error leaves nothing open.
boost::system::error_code listen_on(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& at) {
    boost::system::error_code ec;
    acceptor.open(at.protocol(), ec);
    // The browser is started after the bind; it must not inherit the listener, or the port
    // stays open for as long as the browser runs.
    if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
        ec.assign(errno, boost::system::system_category());
    if (!ec && at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

// A machine without an IPv6 loopback: nobody can listen on ::1 there, and no browser asks it.
bool no_ipv6_loopback(const boost::system::error_code& ec) {
    return ec == asio::error::address_family_not_supported || ec == boost::system::errc::address_not_available;
}

}  // namespace

util::Result<BoundListener> bind_callback_listener(asio::strand<asio::io_context::executor_type> strand) {
    const Timings t = timings();
    std::string last_error = "no port to try";
    for (unsigned port = t.first_callback_port; port <= t.last_callback_port; ++port) {
        const auto p = static_cast<std::uint16_t>(port);
        Listeners listeners;
        listeners.emplace_back(strand);
        boost::system::error_code ec = listen_on(listeners.back(), {asio::ip::make_address_v4("127.0.0.1"), p});
        if (!ec) {
            listeners.emplace_back(strand);
            ec = listen_on(listeners.back(), {asio::ip::address_v6::loopback(), p});
            if (no_ipv6_loopback(ec)) {
                listeners.pop_back();
                ec.clear();
            }
        }
        if (!ec) return BoundListener{std::move(listeners), p};
        last_error = ec.message();
        for (auto& l : listeners) l.close(ec);
        config::log_info(LOGIN_TAG, "callback port " + std::to_string(port) + " unavailable: " + last_error);
    }
    return util::err("no free callback port in " + std::to_string(t.first_callback_port) + "-" +
                     std::to_string(t.last_callback_port) + ": " + last_error);
}

namespace {

// The steps without a wait are plain functions: GCC 12 mishandles block-scoped locals of
// coroutines.
void supersede_previous() {
    std::lock_guard lock(ACTIVE_LOGIN_MU);
    auto previous = std::move(ACTIVE_LOGIN);
    ACTIVE_LOGIN.reset();
    if (previous && !previous->cancel->fired()) {
        config::log_info(LOGIN_TAG, "cancelling previous login callback server");
        previous->cancel->fire();
    }
}

// No program to open web pages: the opener itself is missing, or it found nothing to open the
// address with (xdg-open's status for a tool it could not find).
bool no_opener(const std::string& error) { return error == std::strerror(ENOENT); }
bool opener_found_nothing(const util::Status& how) { return !how && how.error() == "xdg-open exited with status 3"; }

// Binds the port and opens the browser; on success the listener and the state go to the server.
util::Result<Started> start_server(const Timings& t, const LoginProgress& progress, const BrowserOpener& open) {
    auto state = random_token(32);
    if (!state) return util::err(state.error());
    config::log_info(LOGIN_TAG, "starting desktop login via web redirect, state_len=" + std::to_string(state->size()));

    auto strand = asio::make_strand(util::runtime::io());
    auto bound = bind_callback_listener(strand);
    if (!bound) return util::err(bound.error());
    const std::string port = std::to_string(bound->port);
    config::log_info(LOGIN_TAG, "callback server bound on 127.0.0.1:" + port +
                              (bound->listeners.size() > 1 ? " and [::1]:" + port : std::string()));

    const std::string prefix = net::endpoints().signin_page_url +
                               "?redirect_uri=" + net::percent_encode(redirect_uri(bound->port)) + "&state=";
    config::log_info(LOGIN_TAG, "opening browser: " + util::log_safe(prefix + "<redacted>&auto=1"));
    Started started{std::make_shared<LoginResultSlot>(), std::make_shared<CancelHandle>(strand)};
    const std::string url = prefix + net::percent_encode(*state) + "&auto=1";
    // An opener that fails after it started ends the sign-in as a failed launch does; the wait
    // sees the error at its next look. No browser has the address, so the port is let go at once.
    // One that found no program to open web pages leaves the address to the user instead.
    // The pages hear of the wait once it stands, and again when the opener then finds nothing; an
    // opener that ends before that is told in the first word, never undone by it.
    struct Told {
        std::mutex mu;
        bool first = false;
        bool nothing_found = false;
    };
    auto told = std::make_shared<Told>();
    auto ended = [slot = started.slot, cancel = started.cancel, progress, url, told](util::Status how) {
        if (how || cancel->fired()) return;
        if (opener_found_nothing(how)) {
            config::log_info(LOGIN_TAG, "no program to open web pages (" + util::log_safe(how.error()) +
                                      "); waiting for the sign-in address to be opened by hand");
            std::lock_guard lock(told->mu);
            told->nothing_found = true;
            if (progress && told->first) progress(LoginWaiting{false, url});
            return;
        }
        const std::string message = "failed to open browser: " + how.error();
        if (slot->store(message)) config::log_info(LOGIN_TAG, util::log_safe(message));
        cancel->close_now();
    };
    bool browser_opened = true;
    if (auto opened = open(url, std::move(ended)); !opened) {
        if (no_opener(opened.error())) {
            // Without a program to open web pages the user opens the address by hand: the
            // sign-in waits for that as it would for the browser.
            browser_opened = false;
            config::log_info(LOGIN_TAG, "no program to open web pages (xdg-open: " + util::log_safe(opened.error()) +
                                      "); waiting for the sign-in address to be opened by hand");
        } else {
            const std::string message = "failed to open browser: " + opened.error();
            config::log_info(LOGIN_TAG, util::log_safe(message));
            boost::system::error_code ec;
            for (auto& l : bound->listeners) l.close(ec);
            return util::err(message);
        }
    }

    {
        // Known as the active sign-in before its server runs, so a newer sign-in always finds it.
        std::lock_guard lock(ACTIVE_LOGIN_MU);
        ACTIVE_LOGIN = started;
        std::erase_if(SERVERS, [](const auto& w) { return w.expired(); });
        SERVERS.push_back(started.cancel);
    }
    const ServerLimits limits{t.login_deadline, t.callback_read};
    asio::co_spawn(strand,
                   run_callback_server(std::move(bound->listeners), *state, started.slot, started.cancel, limits),
                   asio::detached);
    {
        std::lock_guard lock(told->mu);
        told->first = true;
        if (progress) progress(LoginWaiting{browser_opened && !told->nothing_found, url});
    }
    return started;
}

// However the sign-in ended, its server keeps the port until its deadline, answering with the
// ended page: the sign-in page may still send the browser there.
util::Result<LoginResult> finish(const Started& started, const std::optional<LoginResultSlot::Content>& outcome) {
    started.cancel->fire();
    {
        std::lock_guard lock(ACTIVE_LOGIN_MU);
        if (ACTIVE_LOGIN && ACTIVE_LOGIN->cancel->fired()) ACTIVE_LOGIN.reset();
    }
    if (!outcome) {
        config::log_info(LOGIN_TAG, "login timed out waiting for callback");
        return util::err("login timed out");
    }
    if (auto* error = std::get_if<std::string>(&*outcome)) {
        config::log_info(LOGIN_TAG, "desktop login finished with error: " + util::log_safe(*error));
        return util::err(*error);
    }
    LoginResult result = std::get<LoginResult>(*outcome);
    config::log_info(LOGIN_TAG, "desktop login finished successfully: email=" + util::log_safe(debug_text(result.email)));
    return result;
}

}  // namespace

void close_callback_servers_for_testing() {
    std::vector<std::weak_ptr<CancelHandle>> servers;
    {
        std::lock_guard lock(ACTIVE_LOGIN_MU);
        servers.swap(SERVERS);
        ACTIVE_LOGIN.reset();
    }
    for (auto& w : servers)
        if (auto cancel = w.lock()) cancel->close_now();
    // A run holds its handle until its last connection has ended: none may still be serving when
    // the test (and with it the process) ends.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until &&
           std::any_of(servers.begin(), servers.end(), [](const auto& w) { return !w.expired(); }))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool cancel_desktop_login() {
    std::lock_guard lock(ACTIVE_LOGIN_MU);
    if (!ACTIVE_LOGIN || ACTIVE_LOGIN->cancel->fired()) return false;
    config::log_info(LOGIN_TAG, "desktop login cancelled");
    ACTIVE_LOGIN->slot->store(std::string(LOGIN_CANCELLED));
    ACTIVE_LOGIN->cancel->fire();
    return true;
}

asio::awaitable<util::Result<LoginResult>> desktop_login(LoginProgress progress, BrowserOpener open_browser) {
    const Timings t = timings();
    supersede_previous();
    co_await sleep_for(t.login_pause);
    const util::Result<Started> started = start_server(t, progress, open_browser);
    if (!started) co_return util::err(started.error());
    const auto outcome = co_await within(t.login_deadline, wait_for_login_result(started->slot, t.login_poll));
    co_return finish(*started, outcome);
}

}  // namespace auth::oauth
