// The whole command table: every module's rows.
#include "app/dispatcher.hpp"

namespace app {

void register_all(Dispatcher& d) {
    register_config_commands(d);
    register_window_commands(d);
    register_ipc_commands(d);
    register_audio_commands(d);
    register_app_commands(d);
    register_diagnostics_commands(d);
    register_models_commands(d);
    register_auth_commands(d);
    register_usage_commands(d);
}

}  // namespace app
