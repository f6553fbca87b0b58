// The automatic report: once per run, a while after start, unless crash reports are switched
// off or audio is going out to the backend right now.
#pragma once

#include "ipc/link_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>

namespace diagnostics {

// Set once an automatic report went out; never cleared.
extern std::atomic<bool> AUTO_REPORT_SENT;

// Waits the automatic report delay, then checks and uploads once; logs every outcome under DIAG.
boost::asio::awaitable<void> auto_report_task(std::shared_ptr<const ipc::LinkState> link);

// Starts auto_report_task detached on the runtime; the task keeps the link.
void spawn_auto_report(std::shared_ptr<const ipc::LinkState> link);

}  // namespace diagnostics
