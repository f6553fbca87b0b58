// The settings record and its sections, their defaults, and the settings file's text form
// (strict reader, pretty writer) shared byte for byte with the local backend.
#pragma once

#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace config {

struct AudioSettings {
    std::string input_device;             // device id; empty: not chosen yet
    std::string output_device;            // device id; empty: not chosen yet
    std::string capture_mode = "loopback";  // "loopback", "microphone" or "mixed"; any text is kept
    std::uint16_t channels = 2;
    // Set when the user picked the device in the audio tab. Earlier versions saved the system's
    // default into the device fields at every start; such a device, without its mark, is no
    // choice and the default is followed. Written only when set.
    bool input_device_chosen = false;
    bool output_device_chosen = false;
    bool operator==(const AudioSettings&) const = default;

    // The device the user chose; empty: the system's default is followed.
    const std::string& chosen_input() const;
    const std::string& chosen_output() const;
};

struct IpcSettings {
    std::string url = "ws://127.0.0.1:8765";  // backend address saved by the last restart
    bool operator==(const IpcSettings&) const = default;
};

struct SubtitleStyle {
    std::uint32_t font_size = 24;
    std::string font_color = "#ffffff";
    bool show_source = true;
    bool show_translated = true;
    std::uint32_t hide_delay_ms = 2500;  // 0 and 4294967295 mean never
    std::uint8_t bg_opacity = 0;
    std::int32_t position_x = 0;  // logical pixels; (-32000, -32000) means no saved place
    std::int32_t position_y = 0;
    bool position_migrated = false;
    bool multi_line_enabled = false;
    std::uint32_t multi_line_count = 3;
    bool operator==(const SubtitleStyle&) const = default;
};

// The overlay window's size in logical pixels (clamped to 320..1200 x 80..400 after each load).
struct SubtitleWindow {
    std::uint32_t width = 1000;
    std::uint32_t height = 120;
    bool operator==(const SubtitleWindow&) const = default;
};

// The settings window's geometry; all 0 when never saved.
struct SettingsPanel {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const SettingsPanel&) const = default;
};

struct Settings {
    std::string language = "zh-CN";
    bool overlay = true;
    std::string provider = "none";
    AudioSettings audio;
    IpcSettings ipc;
    SubtitleStyle subtitle_style;
    SubtitleWindow subtitle_window;
    bool window_locked = false;
    SettingsPanel settings_panel;
    std::uint32_t history_retention_days = 30;
    bool onboarding_completed = false;
    std::optional<std::uint8_t> onboarding_step;
    // Every other top-level key ("asr", "translation", "shortcuts", "theme", ...), never a fixed key.
    std::map<std::string, nlohmann::json> extra;
    bool operator==(const Settings&) const = default;
};

// The twelve fixed top-level keys, in file order.
bool is_fixed_settings_key(std::string_view key);

// Reads a whole settings file text by the strict rules; the error names position and kind only.
util::Result<Settings> parse_settings(std::string_view text);
// The file text: two-space pretty JSON, fixed keys in order, then `extra`; no final line feed.
// Fails for a section nested deeper than the reader reads back.
util::Result<std::string> settings_to_text(const Settings& s);
// The record as one JSON value with keys in ascending byte order at every level (get_settings).
util::Result<nlohmann::json> settings_to_json(const Settings& s);

// A subtitle style read from a JSON value (object or array) with the file's rules.
util::Result<SubtitleStyle> subtitle_style_from_json(const nlohmann::json& value);
// The style as a JSON object in declaration order.
nlohmann::ordered_json subtitle_style_to_json(const SubtitleStyle& style);

// Lays a partial style from the page over the stored one (shallow) and validates the result;
// fails with "invalid subtitle style: ...".
util::Result<SubtitleStyle> merge_subtitle_style(const SubtitleStyle& stored,
                                                 const nlohmann::json& partial);

// Clamps the overlay size to width 320..1200 and height 80..400; true when it changed.
bool clamp_subtitle_window(SubtitleWindow& w);

}  // namespace config
