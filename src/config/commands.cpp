// Command bodies of the settings, token and log commands.
#include "config/commands.hpp"

#include "config/log.hpp"
#include "config/patch.hpp"
#include "config/store.hpp"
#include "platform/process/open.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <memory>

namespace config {
namespace {

// How long open_log_folder waits to hear whether the opener failed.
constexpr std::chrono::seconds OPENER_VERDICT{2};

}  // namespace

// The ordered type keeps the keys as inserted. Both are present in every reply, with a null step
// when none is stored.
nlohmann::ordered_json to_json(const OnboardingStatus& s) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["completed"] = s.completed;
    o["step"] = s.step ? nlohmann::ordered_json(*s.step) : nlohmann::ordered_json(nullptr);
    return o;
}

util::Result<nlohmann::json> get_settings() { return settings_to_json(load_settings()); }

AudioSettingsView get_audio_settings() {
    Settings s = load_settings();
    return {s.audio.chosen_input(), s.audio.chosen_output(), s.audio.capture_mode};
}

SubtitleStyle get_subtitle_style() { return load_settings().subtitle_style; }

OnboardingStatus get_onboarding_status() {
    Settings s = load_settings();
    return {s.onboarding_completed, s.onboarding_step};
}

util::Result<AudioSettingsView> set_audio_device(std::string_view kind, std::string_view device_id) {
    if (kind != "input" && kind != "output")
        return util::err("invalid device kind: " + std::string(kind) + ", expected 'input' or 'output'");
    auto view = save_device_for_kind(kind, device_id);
    if (!view) return view;
    // Built from the view that the save returned, so the line shows both devices although only one
    // was changed.
    log_info("CONFIG", "audio device updated: input=" + view->input_device + ", output=" + view->output_device);
    return view;
}

util::Result<std::string> set_capture_mode(std::string_view mode) {
    // Saved before it is logged or answered, so a mode that cannot be saved leaves only the error
    // text.
    if (auto st = save_capture_mode(mode); !st) return util::err(st.error());
    log_info("CONFIG", "capture mode updated: " + std::string(mode));
    return std::string(mode);
}

util::Status set_window_locked(bool locked) {
    if (auto st = save_window_locked(locked); !st) return st;
    log_info("CONFIG", std::string("window locked=") + (locked ? "true" : "false"));
    return {};
}

// Only history_retention_days is checked here. A patch without it, or one that is no object, goes
// on to apply_settings_patch with an empty retention.
util::Status save_settings(const nlohmann::json& patch) {
    std::optional<std::uint32_t> retention;
    if (patch.is_object()) {
        if (auto it = patch.find("history_retention_days"); it != patch.end()) {
            const auto& v = *it;
            // The sign is tested before the unsigned read below, where -1 would wrap to a huge
            // number. Fractions, strings and null fail here too, and the short circuit then keeps
            // get from throwing on a value that is no number.
            bool ok = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
            if (!ok || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
                return util::err("history_retention_days 必须是正整数");
            // The range test makes this cast lossless: 4294967295 still fits, 4294967296 was
            // refused.
            retention = static_cast<std::uint32_t>(v.get<std::uint64_t>());
        }
    }
    return apply_settings_patch(patch, retention);
}

// Cutting by code points never splits a character: 500 Chinese characters, about 1500 bytes, are
// kept whole.
void frontend_log(std::string_view message) { log_info("FRONTEND", util::utf8_prefix(message, 500)); }

// Failure can show at three points: creating the folder, starting the opener, and the opener's own
// end within the time limit. Each gives an error text that names the folder.
util::Status open_log_folder() {
    auto dir = log_dir();
    if (auto st = util::create_private_dirs(dir); !st)
        return util::err("failed to create log dir " + dir.string() + ": " + st.error());
    const std::string failed = "failed to open log folder " + dir.string() + ": ";
    // Shared with the callback because the opener may end after this function has stopped waiting;
    // the callback's copy keeps the promise alive until then.
    auto ended = std::make_shared<std::promise<util::Status>>();
    auto verdict = ended->get_future();
    auto started = process::open_in_default_app(dir.string(), [ended](util::Status s) { ended->set_value(std::move(s)); });
    // The error arrives as text only, so the missing program is recognised by comparing it with
    // the system's own message for ENOENT. This comes before the general case to give the user a
    // clearer reason.
    if (!started && started.error() == std::strerror(ENOENT))
        return util::err(failed + "no program to open folders was found (xdg-open is not installed)");
    if (!started) return util::err(failed + started.error());
    // An opener that cannot open the folder says so within moments; one still running after this
    // long has handed the folder to a file manager.
    if (verdict.wait_for(OPENER_VERDICT) == std::future_status::ready) {
        // The future can be read only once, so the status is kept in `s`. An opener that ended
        // well falls through to the same success line as one still running after 2 s.
        if (auto s = verdict.get(); !s) {
            log_info("UI", failed + s.error());
            return util::err(failed + s.error());
        }
    }
    log_info("UI", "opened log folder: " + dir.string());
    return {};
}

}  // namespace config
