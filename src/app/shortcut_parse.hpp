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

// "shift + ctrl + s" -> "Shift+Ctrl+S"; modifiers keep their first-seen order, the key is last.
util::Result<std::string> parse_shortcut(std::string_view input);

// The trimmed text under `key` of the "shortcuts" section (null when there is none), or
// `fallback` when it is missing, not a text or blank.
std::string shortcut_setting_or_default(const nlohmann::json* section, std::string_view key,
                                        std::string_view fallback);

// (toggle overlay, toggle lock) from the settings' "shortcuts" section, each with its default.
std::pair<std::string, std::string> default_shortcuts(const config::Settings& settings);

}  // namespace app
