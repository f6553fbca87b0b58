// The "usage-error" event and the start of a hosted-session heal after "session_expired".
#include "config/log.hpp"
#include "ipc/link_state.hpp"

#include <string>

namespace ipc {

void emit_usage_error(shell::Shell& app) {
    try {
        app.emit("usage-error", nlohmann::json{{"kind", "auth_expired"}});
    } catch (const std::exception& e) {
        config::log_error("IPC", std::string("failed to emit usage-error: ") + e.what());
    }
}

void heal_session_expired(shell::Shell& app) {
    if (HEAL_IN_FLIGHT.exchange(true)) {
        config::log_info("IPC", "session_expired heal already in flight; ignoring duplicate");
        return;
    }
    const std::uint8_t n = HEAL_ATTEMPTS.load();
    if (n >= MAX_HEAL_ATTEMPTS) {
        HEAL_IN_FLIGHT.store(false);
        config::log_error("IPC", "session_expired heal attempts exhausted; asking user to log in again");
        emit_usage_error(app);
        return;
    }
    HEAL_ATTEMPTS.store(static_cast<std::uint8_t>(n + 1));
    config::log_info("IPC", "session_expired: minting fresh hosted session (heal attempt " + std::to_string(n + 1) +
                                "/" + std::to_string(MAX_HEAL_ATTEMPTS) + ")");
    // SEAM: the hosted-session heal task (ipc::heal_session_task, account module) is spawned here
    // on util::runtime::io() with &app and not awaited; it clears HEAL_IN_FLIGHT when it ends and,
    // on failure, sets HEAL_ATTEMPTS to 2 and calls emit_usage_error.
}

}  // namespace ipc
