// The automatic report task.
#include "diagnostics/auto_report.hpp"

#include "config/log.hpp"
#include "diagnostics/crash_reports.hpp"
#include "diagnostics/timings.hpp"
#include "diagnostics/upload.hpp"
#include "ipc/link_state.hpp"
#include "util/log_text.hpp"
#include "util/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace diagnostics {

// The pointers are taken by value so that the coroutine frame shares ownership; the detached task
// outlives the call that started it, and references could dangle.
boost::asio::awaitable<void> auto_report_task(std::shared_ptr<const ipc::LinkState> link,
                                              std::shared_ptr<AutoReportState> report) {
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, timings().auto_report_delay);
    co_await wait.async_wait(boost::asio::use_awaitable);
    // The checks come after the delay, so they see the flag, the setting and the audio state as
    // they are when the upload would start.
    if (report->AUTO_REPORT_SENT.load()) co_return;
    if (!crash_reports_enabled()) {
        config::log_info("DIAG", "crash reports disabled by user setting, skipping auto report");
        co_return;
    }
    if (ipc::audio_recently_sent(*link)) {
        config::log_info("DIAG", "skipping auto report: audio is active");
        co_return;
    }
    util::Status sent = co_await upload_report(link, "auto", std::nullopt);
    if (sent) {
        // Set only after a successful upload, so a failed or skipped attempt leaves the flag
        // false. This task does not try again.
        report->AUTO_REPORT_SENT.exchange(true);
        co_return;
    }
    config::log_info("DIAG", "auto report failed: " + util::log_safe(sent.error()));
}

void spawn_auto_report(std::shared_ptr<const ipc::LinkState> link, std::shared_ptr<AutoReportState> report) {
    // detached drops the task's completion, so its outcome shows only in the log.
    boost::asio::co_spawn(util::runtime::io(), auto_report_task(std::move(link), std::move(report)),
                          boost::asio::detached);
}

}  // namespace diagnostics
