// Rows of the settings, token and log commands.
#include "app/dispatcher.hpp"
#include "config/commands.hpp"
#include "config/tokens.hpp"

namespace app {

// Binds the settings, token and log calls to the config functions behind them. Arguments are
// decoded by key, in the listed order, before a lambda runs, so a missing or mistyped one answers
// an error and the config function is not called. Every row but the log folder one is synchronous
// and has answered by the time invoke returns.
void register_config_commands(Dispatcher& d) {
    d.sync("get_settings", {}, [](const Call&) { return config::get_settings(); });
    d.sync("get_audio_settings", {}, [](const Call&) { return config::to_json(config::get_audio_settings()); });
    d.sync("get_subtitle_style", {},
           [](const Call&) { return config::subtitle_style_to_json(config::get_subtitle_style()); });
    d.sync("get_onboarding_status", {}, [](const Call&) { return config::to_json(config::get_onboarding_status()); });
    // The keys follow the lambda's parameters, device first, while set_audio_device takes the kind
    // first. Both are strings, so a swap would still compile.
    d.sync<std::string, std::string>("set_audio_device", {"deviceId", "kind"},
                                     [](const Call&, std::string device, std::string kind) -> util::Result<Dispatcher::Value> {
                                         auto view = config::set_audio_device(kind, device);
                                         if (!view) return util::err(view.error());
                                         return config::to_json(*view);
                                     });
    d.sync<std::string>("set_capture_mode", {"mode"},
                        [](const Call&, std::string mode) { return config::set_capture_mode(mode); });
    d.sync<bool>("set_window_locked", {"locked"}, [](const Call&, bool locked) { return config::set_window_locked(locked); });
    // A missing or null step arrives as nullopt, while 256 or -1 is refused before the body runs;
    // completed is required.
    d.sync<bool, std::optional<std::uint8_t>>(
        "set_onboarding_status", {"completed", "step"},
        [](const Call&, bool completed, std::optional<std::uint8_t> step) {
            return config::set_onboarding_status(completed, step);
        });
    d.sync("reset_onboarding_status", {}, [](const Call&) { return config::reset_onboarding_status(); });
    // The decoder accepts any JSON here, even null, as long as the key is present.
    d.sync<nlohmann::json>("save_settings", {"settings"},
                           [](const Call&, nlohmann::json patch) { return config::save_settings(patch); });
    d.sync<std::string>("set_auth_token", {"token"},
                        [](const Call&, std::string token) { return config::set_auth_token(token); });
    d.sync<std::string>("frontend_log", {"message"}, [](const Call&, std::string message) { config::frontend_log(message); });
    // Async, so it runs on the blocking pool and the calling thread does not wait for it.
    d.async("open_log_folder", {}, [](const Call&) { return config::open_log_folder(); });
}

}  // namespace app
