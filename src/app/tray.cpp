// The tray menu's entries and actions.
#include "app/tray.hpp"

#include "app/exit.hpp"
#include "app/window_commands.hpp"

namespace app {

// Describes the tray menu and runs what a click on it asks for. The id strings tie the two
// together: the handler compares the clicked id with the same literals, so an id changed here must
// change there too.
const std::vector<shell::TrayEntry>& tray_menu_entries() {
    static const std::vector<shell::TrayEntry> entries{
        {"toggle_overlay", "显示/隐藏字幕"}, {"", ""}, {"open_settings", "打开设置"}, {"", ""},
        {"quit", "退出 Tessivane"},
    };
    return entries;
}

void on_tray_menu_event(shell::Shell& app, AppState& state, const std::string& id) {
    if (id == "toggle_overlay") {
        toggle_overlay_visibility(app);
    } else if (id == "open_settings") {
        (void)open_settings_panel(app);
    } else if (id == "quit") {
        exit_app(app, state);
    }
}

util::Result<std::unique_ptr<shell::Tray>> build_tray(shell::Shell& app, AppState& state) {
    // The callback holds references to `app` and `state`, so both must outlive the tray item.
    return shell::make_tray("com.tessivane.desktop", TRAY_TOOLTIP, tray_menu_entries(),
                            [&app, &state](const std::string& id) { on_tray_menu_event(app, state, id); });
}

}  // namespace app
