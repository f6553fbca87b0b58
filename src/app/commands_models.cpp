// Rows of the speech-model and subtitle-history commands. The history rows wait for the history
// tool on the blocking pool, so a slow tool never holds up the page's calls.
#include "app/dispatcher.hpp"
#include "auth/history.hpp"
#include "models/download.hpp"
#include "models/history.hpp"
#include "models/state.hpp"

namespace app {
namespace {

// Connects the page to the model and subtitle-history functions, choosing for each row how it
// waits. Plain functions are async rows and occupy a blocking-pool thread until they return;
// functions that are themselves awaitable are coroutine rows and hold no thread while suspended.
// Either way the page's call returns at once and the answer comes later through the reply.
boost::asio::awaitable<util::Result<Dispatcher::Value>> delete_subtitle_history(const Call&, std::uint64_t id) {
    auto deleted = co_await auth::delete_subtitle_history(id);
    if (!deleted) co_return util::err(deleted.error());
    co_return Dispatcher::Value(nullptr);
}

}  // namespace

void register_models_commands(Dispatcher& d) {
    d.async<std::string>("download_model", {"id"},
                         [](const Call& c, std::string id) { return models::download_model(c.app, id); });
    // Needs a coroutine row because the function is awaited; an async row would take the awaitable
    // itself as its result.
    d.add_coroutine("get_local_models_state", [](const Call&) -> boost::asio::awaitable<util::Result<Dispatcher::Value>> {
        co_return co_await models::get_local_models_state();
    });
    d.async<std::string>("delete_model", {"id"}, [](const Call&, std::string id) { return models::delete_model(id); });
    d.async<std::uint64_t>("get_subtitle_history", {"limit"},
                           [](const Call&, std::uint64_t limit) { return models::get_subtitle_history(limit); });
    d.async("clear_subtitle_history", {}, [](const Call&) { return models::clear_subtitle_history(); });
    // Only format is required. Leaving out since or until, or sending null, passes nullopt, but a
    // number there is refused.
    d.async<std::string, std::optional<std::string>, std::optional<std::string>>(
        "export_subtitle_history", {"format", "since", "until"},
        [](const Call&, std::string format, std::optional<std::string> since, std::optional<std::string> until) {
            return models::export_subtitle_history(format, since, until);
        });
    d.coroutine<std::uint64_t>("delete_subtitle_history", {"id"}, delete_subtitle_history);
}

}  // namespace app
