// Bodies of the settings, token and log commands that the page calls. Each answers its reply or
// the error text that the page shows.
#pragma once

#include "config/settings.hpp"
#include "config/updaters.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace config {

// Onboarding progress: {"completed", "step"} in that order.
struct OnboardingStatus {
    bool completed = false;
    std::optional<std::uint8_t> step;
};
nlohmann::ordered_json to_json(const OnboardingStatus& s);

// The whole record, keys sorted at every level.
util::Result<nlohmann::json> get_settings();
AudioSettingsView get_audio_settings();
// Read from the file, not the cache; reply with subtitle_style_to_json (declaration order).
SubtitleStyle get_subtitle_style();
OnboardingStatus get_onboarding_status();
// kind "input" or "output" (exact), else "invalid device kind: {}, expected 'input' or 'output'".
util::Result<AudioSettingsView> set_audio_device(std::string_view kind, std::string_view device_id);
// Answers the mode as given.
util::Result<std::string> set_capture_mode(std::string_view mode);
util::Status set_window_locked(bool locked);
// The page's partial settings object; refuses a bad history_retention_days before any change.
util::Status save_settings(const nlohmann::json& patch);
// One FRONTEND record of the first 500 code points of the message.
void frontend_log(std::string_view message);
// Creates the log folder and opens it in the file manager (xdg-open). Blocks up to 2 s to learn
// whether the opener failed: the error then names the folder and what went wrong.
util::Status open_log_folder();

}  // namespace config
