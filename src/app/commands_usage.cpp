// The usage command: flush_usage, the last report before an update is installed.
#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "usage/usage.hpp"

namespace app {

void register_usage_commands(Dispatcher& d) {
    d.sync("flush_usage", {}, [](const Call& call) {
        usage::flush_usage(call.state ? call.state->usage.get() : nullptr);
    });
}

}  // namespace app
