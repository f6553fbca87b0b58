// The two global shortcuts: the table from a grabbed shortcut to its action, registration from
// the settings, the press handler and the save_shortcuts command.
#pragma once

#include "platform/shell.hpp"
#include "platform/shell/hotkeys.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace app {

enum class HotkeyAction { ToggleOverlay, ToggleLock };
const char* to_string(HotkeyAction action);

// Shortcut identifier -> action, refilled by register_global_shortcuts.
struct HotkeyTable {
    std::mutex mu;
    std::map<std::uint32_t, HotkeyAction> actions;
};
extern HotkeyTable HOTKEY_ACTIONS;

// The desktop's shortcut facility; none in processes without a display.
void set_global_shortcuts(shell::GlobalShortcuts* facility);

// Unregisters everything, then grabs the two shortcuts of the settings; a stored shortcut that
// cannot be used is replaced by its default (logged, and saved). The error lists every shortcut
// that could not be put in place, joined by "; ".
util::Status register_global_shortcuts(shell::Shell& app);

// While a shortcut field of the settings panel records (the page says when), the program's own
// grabs are released so that their keys reach the field, and taken again after. Main thread.
util::Status set_shortcut_recording(shell::Shell& app, bool recording);

// Runs the action of a pressed shortcut; releases do nothing.
void on_global_shortcut(shell::Shell& app, const shell::Chord& chord, shell::KeyState state);

// Command save_shortcuts: validates, refuses one shortcut for both, saves and registers again.
util::Status save_shortcuts(shell::Shell& app, std::string_view toggle_overlay, std::string_view toggle_lock);

}  // namespace app
