// The automatic report: once per run, a while after start, unless crash reports are switched
// off or audio is going out to the backend right now.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>

namespace diagnostics {

// Set once an automatic report went out; never cleared.
extern std::atomic<bool> AUTO_REPORT_SENT;

// Waits the automatic report delay, then checks and uploads once; logs every outcome under DIAG.
boost::asio::awaitable<void> auto_report_task();

// Starts auto_report_task detached on the runtime.
void spawn_auto_report();

}  // namespace diagnostics
