// System-wide keyboard shortcuts as X11 key grabs on the root window. A shortcut comes here as a
// chord (modifiers and a key) that the shortcut grammar produced; the facility grabs and reports it.
#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>

namespace shell {

// A key of a global shortcut. A character key is its ASCII character, letters in upper case
// ('A'-'Z', '0'-'9' and the eleven signs ' , - . / ; = [ \ ] `); function and named keys follow.
enum class Key : std::uint8_t {
    F1 = 0x80,
    F24 = F1 + 23,
    Space,
    Tab,
    Enter,
    Escape,
    Backspace,
    Delete,
    Insert,
    Home,
    End,
    PageUp,
    PageDown,
    Up,
    Down,
    Left,
    Right,
    PrintScreen,
    ScrollLock,
    Pause,
    CapsLock,
    NumLock,
};

// What a shortcut grabs: a set of modifiers and a key.
struct Chord {
    enum Modifier : unsigned { Ctrl = 1, Shift = 2, Alt = 4, Super = 8 };
    unsigned modifiers = 0;  // Modifier bits
    Key key{};

    // Identifies the shortcut in press reports; derived from the modifiers and the key.
    std::uint32_t id() const { return (modifiers << 8) | static_cast<std::uint32_t>(key); }
    bool operator==(const Chord&) const = default;
};

enum class KeyState { Pressed, Released };

// A chord in X11 terms: state bits (Control, Shift, Mod1 = Alt, Mod4 = Super) and the key symbol,
// 0 for a key value outside the enumeration. Pure; needs no display.
struct X11Grab {
    std::uint32_t modifiers = 0;
    std::uint32_t keysym = 0;
};
X11Grab x11_grab(const Chord& chord);

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // Grabs the combination; fails when another client holds it or the key is not on the keyboard.
    virtual util::Status register_hotkey(const Chord& chord) = 0;
    // Releases every grab made through this facility.
    virtual util::Status unregister_all() = 0;
};

using HotkeyHandler = std::function<void(const Chord&, KeyState)>;

// The facility on the default GDK display (X11). Call on the event-loop thread after GTK is up;
// the handler runs there for every press and release of a grabbed combination.
util::Result<std::unique_ptr<GlobalShortcuts>> make_x11_global_shortcuts(HotkeyHandler handler);

}  // namespace shell
