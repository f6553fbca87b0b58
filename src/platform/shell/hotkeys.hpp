// System-wide keyboard shortcuts as X11 key grabs on the root window. The parser turns a
// normalised shortcut text into modifiers and a key symbol; the facility grabs and reports them.
#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace shell {

// A shortcut in X11 terms. `id` is derived from the modifiers and the key and identifies the
// shortcut in press reports.
struct Hotkey {
    std::uint32_t id = 0;
    std::uint32_t modifiers = 0;  // X11 state bits (Control, Shift, Mod1 = Alt, Mod4 = Super)
    std::uint32_t keysym = 0;
    std::string text;
};

enum class KeyState { Pressed, Released };

// Parses a normalised shortcut ("Ctrl+Shift+S", "Super+Alt+F5", "CmdOrCtrl+/", "F5"); CmdOrCtrl is
// Control here. Refuses a typing key without Ctrl, Alt or Super. Pure; needs no display.
util::Result<Hotkey> parse_hotkey(std::string_view text);

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // Grabs the combination; fails when another client holds it or the key is not on the keyboard.
    virtual util::Status register_hotkey(const Hotkey& hotkey) = 0;
    // Releases every grab made through this facility.
    virtual util::Status unregister_all() = 0;
};

using HotkeyHandler = std::function<void(const Hotkey&, KeyState)>;

// The facility on the default GDK display (X11). Call on the event-loop thread after GTK is up;
// the handler runs there for every press and release of a grabbed combination.
util::Result<std::unique_ptr<GlobalShortcuts>> make_x11_global_shortcuts(HotkeyHandler handler);

}  // namespace shell
