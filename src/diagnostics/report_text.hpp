// The plain-text diagnostics report for support: version, three settings and one line per check
// of a fresh run.
#pragma once

#include "config/settings.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace diagnostics {

// "- {name}: {status} ({duration_ms} ms)" from a check's JSON object; members of the wrong type
// give empty text and 0.
std::string check_line(const nlohmann::json& result);

// The whole text: header, "Language: ", "Theme: " (the page's theme choice, "auto" when unset),
// "Provider: ", then the check lines; every line ends with a line feed.
std::string format_report_text(const config::Settings& settings, const std::vector<nlohmann::json>& results);

}  // namespace diagnostics
