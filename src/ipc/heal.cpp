// The "usage-error" event and the hosted-session heal after "session_expired".
#include "ipc/heal.hpp"

#include "config/log.hpp"
#include "config/tokens.hpp"
#include "ipc/link_state.hpp"
#include "util/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>

namespace ipc {
namespace {

boost::asio::awaitable<util::Status> heal_attempt(const std::shared_ptr<LinkState>& link) {
    const std::string token = config::load_auth_token();
    const SessionMinter mint = link->minter.get();
    if (token.empty()) co_return util::err("no auth token stored; cannot re-mint session");
    if (!mint) co_return util::err("hosted session minting is not available");
    // Made before it is awaited: no temporary of the call lives across the suspension.
    auto minting = mint(token, [link](std::string text) { return try_send_command(*link, std::move(text)); });
    co_return co_await std::move(minting);
}

}  // namespace

void set_session_minter(LinkState& link, SessionMinter minter) { link.minter.set(std::move(minter)); }

boost::asio::awaitable<void> heal_session_task(std::shared_ptr<shell::Shell> app, std::shared_ptr<LinkState> link) {
    util::Status result;
    // A minting step that throws is a failed heal like any other: the flag must clear.
    try {
        result = co_await heal_attempt(link);
    } catch (const std::exception& e) {
        result = util::err(e.what());
    } catch (...) {
        result = util::err("unknown error");
    }
    if (!result) {
        // Counted and reported before the flag clears: a notice that comes meanwhile is a
        // duplicate, never a fresh attempt.
        config::log_error("IPC", "session_expired heal failed: " + result.error());
        link->HEAL_ATTEMPTS.store(MAX_HEAL_ATTEMPTS);
        emit_usage_error(*app);
    }
    link->HEAL_IN_FLIGHT.store(false);
}

void emit_usage_error(shell::Shell& app) {
    try {
        app.emit("usage-error", nlohmann::json{{"kind", "auth_expired"}});
    } catch (const std::exception& e) {
        config::log_error("IPC", std::string("failed to emit usage-error: ") + e.what());
    }
}

void heal_session_expired(shell::Shell& app, std::shared_ptr<LinkState> link) {
    if (link->HEAL_IN_FLIGHT.exchange(true)) {
        config::log_info("IPC", "session_expired heal already in flight; ignoring duplicate");
        return;
    }
    const std::uint8_t n = link->HEAL_ATTEMPTS.load();
    if (n >= MAX_HEAL_ATTEMPTS) {
        link->HEAL_IN_FLIGHT.store(false);
        config::log_error("IPC", "session_expired heal attempts exhausted; asking user to log in again");
        emit_usage_error(app);
        return;
    }
    link->HEAL_ATTEMPTS.store(static_cast<std::uint8_t>(n + 1));
    config::log_info("IPC", "session_expired: minting fresh hosted session (heal attempt " + std::to_string(n + 1) +
                                "/" + std::to_string(MAX_HEAL_ATTEMPTS) + ")");
    boost::asio::co_spawn(util::runtime::io(), heal_session_task(app.shared_from_this(), std::move(link)),
                          boost::asio::detached);
}

}  // namespace ipc
