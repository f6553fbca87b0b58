// The automatic report: once per run, a while after start, unless crash reports are switched
// off or audio is going out to the backend right now.
#pragma once

#include "ipc/link_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>

namespace diagnostics {

// The automatic report's state for one run, held by the application state (a test holds its own).
struct AutoReportState {
    // Set once an automatic report went out; never cleared.
    std::atomic<bool> AUTO_REPORT_SENT{false};
};

// Waits the automatic report delay, then checks and uploads once; logs every outcome under DIAG.
boost::asio::awaitable<void> auto_report_task(std::shared_ptr<const ipc::LinkState> link,
                                              std::shared_ptr<AutoReportState> report);

// Starts auto_report_task detached on the runtime; the task keeps the link and the state.
void spawn_auto_report(std::shared_ptr<const ipc::LinkState> link, std::shared_ptr<AutoReportState> report);

}  // namespace diagnostics
