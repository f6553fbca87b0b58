// The tray menu: its entries, their handler, and building the tray item for the run.
#pragma once

#include "app/app_state.hpp"
#include "platform/shell.hpp"
#include "platform/shell/tray.hpp"
#include "util/result.hpp"

#include <memory>
#include <string>
#include <vector>

namespace app {

inline constexpr const char* TRAY_TOOLTIP = "Tessivane 字幕助手";

// "toggle_overlay", separator, "open_settings", separator, "quit", with their labels.
const std::vector<shell::TrayEntry>& tray_menu_entries();

// Runs the action of the clicked menu item; unknown ids do nothing.
void on_tray_menu_event(shell::Shell& app, AppState& state, const std::string& id);

// The tray item with the menu above; the caller keeps it for the run.
util::Result<std::unique_ptr<shell::Tray>> build_tray(shell::Shell& app, AppState& state);

}  // namespace app
