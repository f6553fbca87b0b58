// The session heal after the backend reports an expired hosted session. The account side installs
// the minting operation on the link (the link does not depend on it); the heal runs it with the
// stored token.
#pragma once

#include "ipc/link_state.hpp"
#include "platform/shell.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

namespace ipc {

// Installs the link's minting operation (nothing: none, the heal then fails).
void set_session_minter(LinkState& link, SessionMinter minter);

// One heal attempt, spawned by heal_session_expired with HEAL_IN_FLIGHT set; it keeps the shell and
// the link. On failure it logs "session_expired heal failed: {}", sets HEAL_ATTEMPTS to 2 and emits
// "usage-error"; then, last, it clears the flag.
boost::asio::awaitable<void> heal_session_task(std::shared_ptr<shell::Shell> app, std::shared_ptr<LinkState> link);

}  // namespace ipc
