// Rows of the backend link commands, and the two reload commands whose bodies live here.
#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "ipc/backend.hpp"
#include "ipc/link_state.hpp"

namespace app {
namespace {

// Asks the backend to read its recognition and translation settings again.
boost::asio::awaitable<util::Result<Dispatcher::Value>> reload_config(const Call& c) {
    util::Status sent = co_await ipc::send_command(link_of(c.state), R"({"type":"reload_config"})");
    if (!sent) co_return util::err(sent.error());
    co_return Dispatcher::Value(nullptr);
}

}  // namespace

void register_ipc_commands(Dispatcher& d) {
    d.sync("get_backend_running", {},
           [](const Call& c) { return c.state != nullptr && ipc::get_backend_running(*c.state->backend); });
    d.sync("get_ipc_connected", {}, [](const Call& c) { return ipc::get_ipc_connected(*link_of(c.state)); });
    d.add_coroutine("reload_asr_config", reload_config);
    d.add_coroutine("reload_translation_config", reload_config);
}

}  // namespace app
