// The global-shortcut grammar: parsing into the normalised spelling, and the shortcut settings
// with their defaults.
#pragma once

#include "config/settings.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace app {

inline constexpr std::string_view DEFAULT_TOGGLE_OVERLAY = "Ctrl+Shift+S";
inline constexpr std::string_view DEFAULT_TOGGLE_LOCK = "Ctrl+Shift+L";

// What a shortcut grabs: the set of modifiers and the key. Two texts with the same chord are one
// shortcut ("Ctrl+Shift+S" and "Shift+Ctrl+S"; "Ctrl+S" and "CmdOrCtrl+S", CmdOrCtrl being Ctrl
// on this desktop).
struct ShortcutChord {
    enum Modifier : unsigned { Ctrl = 1, Shift = 2, Alt = 4, Super = 8 };
    unsigned modifiers = 0;  // Modifier bits
    std::string key;         // written form: "S", "F5", "PageUp"
    bool operator==(const ShortcutChord&) const = default;
};

struct ParsedShortcut {
    std::string text;  // normalised spelling
    ShortcutChord chord;
};

// "shift + ctrl + s" -> "Shift+Ctrl+S"; modifiers keep their first-seen order, the key is last.
// A shortcut needs Ctrl, Alt or Super, so that it never takes a typing key from every program;
// only F1-F24 may stand alone or with Shift.
util::Result<ParsedShortcut> parse_shortcut_chord(std::string_view input);

// The normalised text of parse_shortcut_chord.
util::Result<std::string> parse_shortcut(std::string_view input);

// The trimmed text under `key` of the "shortcuts" section (null when there is none), or
// `fallback` when it is missing, not a text or blank.
std::string shortcut_setting_or_default(const nlohmann::json* section, std::string_view key,
                                        std::string_view fallback);

// (toggle overlay, toggle lock) from the settings' "shortcuts" section, each with its default.
std::pair<std::string, std::string> default_shortcuts(const config::Settings& settings);

}  // namespace app
