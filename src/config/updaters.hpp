// Settings updaters: each takes the settings lock, reads the file, changes only its own fields,
// writes the file and releases the lock, so concurrent updaters never lose each other's change.
// Every one returns the save's error text on failure.
#pragma once

#include "config/settings.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace config {

// The audio selection as the page sees it (get_audio_settings, set_audio_device): the devices the
// user chose, empty where the default is followed.
struct AudioSettingsView {
    std::string input_device;
    std::string output_device;
    std::string capture_mode;
};
nlohmann::ordered_json to_json(const AudioSettingsView& v);

util::Status save_window_locked(bool locked);
// Flips the stored lock under the settings lock and returns the new state.
util::Result<bool> toggle_window_locked();
util::Status save_capture_mode(std::string_view mode);
// The user's choice from the audio tab, marked as chosen; kind is "input" or "output" (validated
// by the caller).
util::Result<AudioSettingsView> save_device_for_kind(std::string_view kind, std::string_view device_id);
// A device the program picked (the default at start): saved without the user's mark.
util::Status save_input_device(std::string_view device_id);
util::Status save_ipc_url(std::string_view url);
// Merges the partial style onto the stored one; nothing is written when the merge fails.
util::Result<SubtitleStyle> save_subtitle_style(const nlohmann::json& partial);
// Stores the clamped size and returns it.
util::Result<SubtitleWindow> save_subtitle_window_size(std::uint32_t width, std::uint32_t height);
// Physical position (and optional physical size) with the window's scale; stores logical values.
util::Status save_overlay_geometry(std::int32_t x, std::int32_t y, double scale,
                                   std::optional<std::pair<std::int32_t, std::int32_t>> size);
// Logical position and size, stored as given (the next load clamps the size).
util::Status save_overlay_placement(std::int32_t x, std::int32_t y, std::uint32_t width,
                                    std::uint32_t height);
// Physical position with the window's scale (stored logical); width and height as given.
util::Status save_settings_panel_geometry(std::int32_t x, std::int32_t y, double scale,
                                          std::uint32_t width, std::uint32_t height);
// Position (-32000, -32000), migrated, and the window unlocked.
util::Status save_overlay_reset();
// Position (-32000, -32000), migrated.
util::Status reset_subtitle_position();
// Replaces the "shortcuts" section with {"toggle_lock", "toggle_overlay"}.
util::Status save_shortcuts_section(std::string_view toggle_overlay, std::string_view toggle_lock);
util::Status set_onboarding_status(bool completed, std::optional<std::uint8_t> step);
util::Status reset_onboarding_status();

// A physical value in logical pixels: unchanged when scale <= 0, else value / scale rounded half
// away from zero and saturated (a NaN scale gives 0).
std::int32_t physical_to_logical(std::int32_t value, double scale);

}  // namespace config
