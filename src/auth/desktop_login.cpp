// The browser sign-in flow: supersede the previous sign-in, bind the callback port, open the
// sign-in page, serve the callback and wait for its outcome. The state is never logged.
#include "auth/async.hpp"
#include "auth/oauth.hpp"
#include "auth/timings.hpp"
#include "config/log.hpp"
#include "net/endpoints.hpp"
#include "net/http.hpp"
#include "platform/process/open.hpp"
#include "util/log_text.hpp"
#include "util/overridable.hpp"
#include "util/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fcntl.h>

#include <cerrno>

namespace auth::oauth {
namespace {

namespace asio = boost::asio;
constexpr std::string_view TAG = "OAUTH";

// The cancel handle of the sign-in in progress.
std::mutex ACTIVE_LOGIN_MU;
std::shared_ptr<CancelHandle> ACTIVE_LOGIN;

util::Overridable<BrowserOpener>& opener() {
    static util::Overridable<BrowserOpener> o(
        [](const std::string& url) { return process::open_in_default_app(url); });
    return o;
}

asio::awaitable<LoginResultSlot::Content> wait_for_login_result(std::shared_ptr<LoginResultSlot> slot,
                                                                std::chrono::milliseconds poll) {
    for (;;) {
        auto content = slot->copy();
        if (!std::holds_alternative<std::monostate>(content)) co_return content;
        co_await sleep_for(poll);
    }
}

}  // namespace

void set_browser_opener_for_testing(BrowserOpener o) { opener().set(std::move(o)); }

util::Result<BoundListener> bind_callback_listener(asio::strand<asio::io_context::executor_type> strand) {
    const Timings t = timings();
    std::string last_error = "no port to try";
    for (unsigned port = t.first_callback_port; port <= t.last_callback_port; ++port) {
        asio::ip::tcp::acceptor acceptor(strand);
        boost::system::error_code ec;
        const asio::ip::tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), static_cast<std::uint16_t>(port));
        acceptor.open(at.protocol(), ec);
        // The browser is started after the bind; it must not inherit the listener, or the port
        // stays open for as long as the browser runs.
        if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
            ec.assign(errno, boost::system::system_category());
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(at, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return BoundListener{std::move(acceptor), static_cast<std::uint16_t>(port)};
        last_error = ec.message();
        config::log_info(TAG, "callback port " + std::to_string(port) + " unavailable: " + last_error);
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
    if (previous && !previous->fired()) {
        config::log_info(TAG, "cancelling previous login callback server");
        previous->fire();
    }
}

// Binds the port and opens the browser; on success the listener and the state go to the server.
struct Started {
    std::shared_ptr<LoginResultSlot> slot;
    std::shared_ptr<CancelHandle> cancel;
};

util::Result<Started> start_server(const Timings& t) {
    auto state = random_token(32);
    if (!state) return util::err(state.error());
    config::log_info(TAG, "starting desktop login via web redirect, state_len=" + std::to_string(state->size()));

    auto strand = asio::make_strand(util::runtime::io());
    auto bound = bind_callback_listener(strand);
    if (!bound) return util::err(bound.error());
    config::log_info(TAG, "callback server bound on 127.0.0.1:" + std::to_string(bound->port));

    const std::string prefix = net::endpoints().signin_page_url +
                               "?redirect_uri=" + net::percent_encode(redirect_uri(bound->port)) + "&state=";
    config::log_info(TAG, "opening browser: " + util::log_safe(prefix + "<redacted>&auto=1"));
    const BrowserOpener open = opener().get();
    if (auto opened = open(prefix + net::percent_encode(*state) + "&auto=1"); !opened) {
        const std::string message = "failed to open browser: " + opened.error();
        config::log_info(TAG, util::log_safe(message));
        boost::system::error_code ec;
        bound->acceptor.close(ec);
        return util::err(message);
    }

    Started started{std::make_shared<LoginResultSlot>(), std::make_shared<CancelHandle>(strand)};
    {
        // Known as the active sign-in before its server runs, so a newer sign-in always finds it.
        std::lock_guard lock(ACTIVE_LOGIN_MU);
        ACTIVE_LOGIN = started.cancel;
    }
    const ServerLimits limits{t.login_deadline, t.callback_read};
    asio::co_spawn(strand, run_callback_server(std::move(bound->acceptor), *state, started.slot, started.cancel, limits),
                   asio::detached);
    return started;
}

util::Result<LoginResult> finish(const Started& started, const std::optional<LoginResultSlot::Content>& outcome) {
    started.cancel->fire();
    {
        std::lock_guard lock(ACTIVE_LOGIN_MU);
        if (ACTIVE_LOGIN && ACTIVE_LOGIN->fired()) ACTIVE_LOGIN.reset();
    }
    if (!outcome) {
        config::log_info(TAG, "login timed out waiting for callback");
        return util::err("login timed out");
    }
    if (auto* error = std::get_if<std::string>(&*outcome)) {
        config::log_info(TAG, "desktop login finished with error: " + util::log_safe(*error));
        return util::err(*error);
    }
    LoginResult result = std::get<LoginResult>(*outcome);
    config::log_info(TAG, "desktop login finished successfully: email=" + util::log_safe(debug_text(result.email)));
    return result;
}

}  // namespace

asio::awaitable<util::Result<LoginResult>> desktop_login() {
    const Timings t = timings();
    supersede_previous();
    co_await sleep_for(t.login_pause);
    const util::Result<Started> started = start_server(t);
    if (!started) co_return util::err(started.error());
    const auto outcome = co_await within(t.login_deadline, wait_for_login_result(started->slot, t.login_poll));
    co_return finish(*started, outcome);
}

}  // namespace auth::oauth
