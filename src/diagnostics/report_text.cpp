// The diagnostics report text, line by line.
#include "diagnostics/report_text.hpp"


namespace diagnostics {
namespace {

std::string string_or_empty(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string theme_of(const config::Settings& settings) {
    auto it = settings.extra.find("theme");
    return it != settings.extra.end() && it->second.is_string() ? it->second.get<std::string>() : "auto";
}

}  // namespace

std::string check_line(const nlohmann::json& result) {
    std::uint64_t duration = 0;
    if (result.is_object()) {
        auto it = result.find("duration_ms");
        if (it != result.end() && it->is_number_unsigned()) duration = it->get<std::uint64_t>();
        else if (it != result.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
            duration = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return "- " + string_or_empty(result, "name") + ": " + string_or_empty(result, "status") + " (" +
           std::to_string(duration) + " ms)";
}

std::string format_report_text(const config::Settings& settings, const std::vector<nlohmann::json>& results) {
    std::string text = "Tessivane Diagnostics Report\n";
    text += std::string(28, '=') + "\n";
    text += "App version: " TESSIVANE_VERSION "\n";
    text += "Language: " + settings.language + "\n";
    text += "Theme: " + theme_of(settings) + "\n";
    text += "Provider: " + settings.provider + "\n";
    text += "\n";
    text += "Diagnostics results:\n";
    for (const nlohmann::json& r : results) text += check_line(r) + "\n";
    return text;
}

}  // namespace diagnostics
