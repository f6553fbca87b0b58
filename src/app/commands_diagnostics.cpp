// Rows of the diagnostics commands: the check run, the diagnostics report text and feedback.
#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "diagnostics/report_command.hpp"
#include "diagnostics/runner.hpp"
#include "diagnostics/upload.hpp"

namespace app {
namespace {

using Answer = boost::asio::awaitable<util::Result<Dispatcher::Value>>;

// Runs the diagnostics calls as coroutines on the runtime's io threads, each suspending while its
// work is pending. They share the application's link through link_of, which gives a link that
// never connects when there is no state, so they run there too. The Call reference stays valid
// across a suspension because run_coroutine keeps the Call in its own frame.
Answer run_diagnostics(const Call& c) {
    Dispatcher::Value list = Dispatcher::Value::array();
    for (const nlohmann::json& result : co_await diagnostics::run_diagnostic_checks(link_of(c.state)))
        list.push_back(Dispatcher::Value(result));
    co_return list;
}

Answer get_diagnostics_report(const Call& c, bool upload) {
    co_return Dispatcher::Value(co_await diagnostics::get_diagnostics_report(link_of(c.state), upload));
}

// A missing or null category arrives as nullopt; a missing comment is refused before this starts.
Answer submit_feedback(const Call& c, std::string comment, std::optional<std::string> category) {
    auto answer = co_await diagnostics::submit_feedback(link_of(c.state), std::move(comment), std::move(category));
    if (!answer) co_return util::err(answer.error());
    co_return Dispatcher::Value(std::move(*answer));
}

}  // namespace

void register_diagnostics_commands(Dispatcher& d) {
    d.add_coroutine("run_diagnostics", run_diagnostics);
    d.coroutine<bool>("get_diagnostics_report", {"upload"}, get_diagnostics_report);
    d.coroutine<std::string, std::optional<std::string>>("submit_feedback", {"comment", "category"}, submit_feedback);
}

}  // namespace app
