// The global-shortcut grammar: parsing into the normalised spelling, and the shortcut settings
// with their defaults.
#pragma once

#include "config/settings.hpp"
#include "platform/shell/hotkeys.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace app {

inline constexpr std::string_view DEFAULT_TOGGLE_OVERLAY = "Ctrl+Shift+S";
inline constexpr std::string_view DEFAULT_TOGGLE_LOCK = "Ctrl+Shift+L";

// A parsed shortcut: its normalised spelling and what it grabs. Two texts with the same chord are
// one shortcut ("Ctrl+Shift+S" and "Shift+Ctrl+S"; "Ctrl+S" and "CmdOrCtrl+S", CmdOrCtrl being
// Ctrl on this desktop).
struct ParsedShortcut {
    std::string text;  // normalised spelling
    shell::Chord chord;
};

// What a global shortcut may be, so that it takes nothing other programs use: their editing and
// window chords (Ctrl+C, Alt+Tab), their function keys (F5) and every typing key.
inline constexpr std::string_view SHORTCUT_RULE =
    "a global shortcut needs two of Ctrl, Alt, Shift and Super, or Super with a key, or one of F13-F24 alone";

// "shift + ctrl + s" -> "Shift+Ctrl+S"; modifiers keep their first-seen order, the key is last.
// A chord that breaks SHORTCUT_RULE, or one of the desktop's own (Ctrl+Alt+Delete, Ctrl+Alt+F1),
// is refused with the reason and the rule.
util::Result<ParsedShortcut> parse_shortcut_chord(std::string_view input);

// The key's written form in the grammar ("S", "F5", "PageUp"), or "" for a value that is no key.
std::string shortcut_key_name(shell::Key key);

// The normalised text of parse_shortcut_chord.
util::Result<std::string> parse_shortcut(std::string_view input);

// The trimmed text under `key` of the "shortcuts" section (null when there is none), or
// `fallback` when it is missing, not a text or blank.
std::string shortcut_setting_or_default(const nlohmann::json* section, std::string_view key,
                                        std::string_view fallback);

// (toggle overlay, toggle lock) from the settings' "shortcuts" section, each with its default.
std::pair<std::string, std::string> default_shortcuts(const config::Settings& settings);

}  // namespace app
