// The settings updaters: lock, read, change the fields the updater owns, write, unlock.
#include "config/updaters.hpp"

#include "config/store.hpp"
#include "util/numeric.hpp"

#include <algorithm>

namespace config {
namespace {

// Runs change on the current record under the lock and saves it.
template <typename F>
util::Status update(F&& change) {
    // Taken before the read and held until return, so the write still happens under the lock.
    // Reading without it would let another updater save in between, and this older record would
    // then overwrite that change.
    auto guard = lock_settings();
    Settings s = read_settings_file();
    change(s);
    // The whole record goes back to the file, so fields that change left alone are stored as they
    // were just read.
    return write_settings_file(s);
}

AudioSettingsView view_of(const Settings& s) {
    return {s.audio.chosen_input(), s.audio.chosen_output(), s.audio.capture_mode};
}

// The floor of 1 protects the later casts to unsigned: a physical width of -5 at scale 1.0 becomes
// 1 here, where a plain cast would turn it into 4294967291.
std::int32_t logical_size(std::int32_t value, double scale) {
    return std::max(physical_to_logical(value, scale), 1);
}

// Both reset updaters store this value in both coordinates, so it must stay the same for the two.
constexpr std::int32_t NO_PLACE = -32000;

}  // namespace

nlohmann::ordered_json to_json(const AudioSettingsView& v) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["input_device"] = v.input_device;
    o["output_device"] = v.output_device;
    o["capture_mode"] = v.capture_mode;
    return o;
}

std::int32_t physical_to_logical(std::int32_t value, double scale) {
    if (scale <= 0) return value;  // a NaN scale divides, and gives 0
    // The division is done in double. 125 at scale 2.0 is 62.5 and becomes 63, and -125 becomes
    // -63. A tiny scale can leave the int32 range: 100 / 1e-9 is 1e11 and ends at 2147483647.
    return util::round_saturate<std::int32_t>(value / scale);
}

util::Status save_window_locked(bool locked) {
    return update([&](Settings& s) { s.window_locked = locked; });
}

util::Result<bool> toggle_window_locked() {
    bool locked = false;
    // Assignment runs right to left: the stored flag is flipped first, then copied out. With a
    // stored true, both end up false. The copy is taken here because only the record read under
    // the lock has the current state.
    auto st = update([&](Settings& s) { locked = s.window_locked = !s.window_locked; });
    // locked already holds the flipped value at this point, but the file was not saved, so the
    // error is returned instead.
    if (!st) return util::err(st.error());
    return locked;
}

util::Status save_capture_mode(std::string_view mode) {
    return update([&](Settings& s) { s.audio.capture_mode = std::string(mode); });
}

util::Result<AudioSettingsView> save_device_for_kind(std::string_view kind, std::string_view device_id) {
    AudioSettingsView view;
    auto st = update([&](Settings& s) {
        // Any text other than exactly "output" selects the input side. The chosen mark follows the
        // id: a non-empty id sets it, and an empty id clears it together with the device.
        const bool output = kind == "output";
        (output ? s.audio.output_device : s.audio.input_device) = std::string(device_id);
        (output ? s.audio.output_device_chosen : s.audio.input_device_chosen) = !device_id.empty();
        // Built after both assignments, so the returned view shows the record that is being saved
        // and not the earlier choice.
        view = view_of(s);
    });
    if (!st) return util::err(st.error());
    return view;
}

util::Status save_input_device(std::string_view device_id) {
    return update([&](Settings& s) {
        s.audio.input_device = std::string(device_id);
        // Clears a mark left by an earlier user choice; otherwise the device picked by the program
        // would count as chosen by the user.
        s.audio.input_device_chosen = false;
    });
}

util::Status save_ipc_url(std::string_view url) {
    return update([&](Settings& s) { s.ipc.url = std::string(url); });
}

util::Result<SubtitleStyle> save_subtitle_style(const nlohmann::json& partial) {
    // The steps of update() are written out because update() goes on to write whatever the
    // callback did, while a failed merge has to return before the write.
    auto guard = lock_settings();
    Settings s = read_settings_file();
    auto merged = merge_subtitle_style(s.subtitle_style, partial);
    if (!merged) return merged;
    s.subtitle_style = *merged;
    if (auto st = write_settings_file(s); !st) return util::err(st.error());
    return merged;
}

util::Result<SubtitleWindow> save_subtitle_window_size(std::uint32_t width, std::uint32_t height) {
    SubtitleWindow w{width, height};
    // Clamped before saving, so the stored size and the returned size are the same.
    clamp_subtitle_window(w);
    auto st = update([&](Settings& s) { s.subtitle_window = w; });
    if (!st) return util::err(st.error());
    return w;
}

util::Status save_overlay_geometry(std::int32_t x, std::int32_t y, double scale,
                                   std::optional<std::pair<std::int32_t, std::int32_t>> size) {
    return update([&](Settings& s) {
        s.subtitle_style.position_x = physical_to_logical(x, scale);
        s.subtitle_style.position_y = physical_to_logical(y, scale);
        s.subtitle_style.position_migrated = true;
        // Without a size, the stored window size stays as it was and only the position changes.
        if (size) {
            // A physical 1200 x 300 at scale 1.5 becomes 800 x 200 before the clamp.
            SubtitleWindow w{static_cast<std::uint32_t>(logical_size(size->first, scale)),
                             static_cast<std::uint32_t>(logical_size(size->second, scale))};
            clamp_subtitle_window(w);
            s.subtitle_window = w;
        }
    });
}

util::Status save_overlay_placement(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
    return update([&](Settings& s) {
        s.subtitle_style.position_x = x;
        s.subtitle_style.position_y = y;
        s.subtitle_style.position_migrated = true;
        s.subtitle_window = {width, height};
    });
}

util::Status save_settings_panel_geometry(std::int32_t x, std::int32_t y, double scale, std::uint32_t width,
                                          std::uint32_t height) {
    return update([&](Settings& s) {
        s.settings_panel = {physical_to_logical(x, scale), physical_to_logical(y, scale), width, height};
    });
}

util::Status save_overlay_reset() {
    return update([](Settings& s) {
        s.subtitle_style.position_x = NO_PLACE;
        s.subtitle_style.position_y = NO_PLACE;
        s.subtitle_style.position_migrated = true;
        s.window_locked = false;
    });
}

util::Status reset_subtitle_position() {
    return update([](Settings& s) {
        s.subtitle_style.position_x = NO_PLACE;
        s.subtitle_style.position_y = NO_PLACE;
        s.subtitle_style.position_migrated = true;
    });
}

util::Status save_shortcuts_section(std::string_view toggle_overlay, std::string_view toggle_lock) {
    return update([&](Settings& s) {
        // Each inner pair starts with a string, so the braces build a JSON object. The assignment
        // replaces the whole section, and other keys it held are dropped.
        s.extra["shortcuts"] = {{"toggle_lock", std::string(toggle_lock)},
                                {"toggle_overlay", std::string(toggle_overlay)}};
    });
}

util::Status set_onboarding_status(bool completed, std::optional<std::uint8_t> step) {
    return update([&](Settings& s) {
        s.onboarding_completed = completed;
        // Stored even when empty, so passing no step erases an earlier one.
        s.onboarding_step = step;
    });
}

util::Status reset_onboarding_status() {
    return update([](Settings& s) {
        s.onboarding_completed = false;
        s.onboarding_step = std::nullopt;
    });
}

}  // namespace config
