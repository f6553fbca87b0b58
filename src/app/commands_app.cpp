// The command rows of the start-up code: save_shortcuts, set_shortcut_recording and exit_app.
#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "app/exit.hpp"
#include "app/shortcuts.hpp"

namespace app {

void register_app_commands(Dispatcher& d) {
    d.sync<std::string, std::string>("save_shortcuts", {"toggleOverlay", "toggleLock"},
                                     [](const Call& call, std::string toggle_overlay, std::string toggle_lock) {
                                         return save_shortcuts(call.app, toggle_overlay, toggle_lock);
                                     });
    d.sync<bool>("set_shortcut_recording", {"recording"}, [](const Call& call, bool recording) {
        return set_shortcut_recording(call.app, recording);
    });
    d.add("exit_app", Dispatcher::Mode::Sync, [](const Call& call) -> util::Result<nlohmann::json> {
        static AppState no_state;  // processes without a backend (the command tool)
        exit_app(call.app, call.state ? *call.state : no_state);
        return nlohmann::json(nullptr);
    });
}

}  // namespace app
