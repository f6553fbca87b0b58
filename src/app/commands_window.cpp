// Rows of the window commands.
#include "app/dispatcher.hpp"
#include "app/window_commands.hpp"

namespace app {

// Exposes the overlay and settings windows to the page. Every row is synchronous, so the window
// calls run on the thread that invoked the dispatcher and finish before it returns. Most act
// through the shell; dragging acts on the calling window instead.
void register_window_commands(Dispatcher& d) {
    d.sync("open_settings_panel", {}, [](const Call& c) { return open_settings_panel(c.app); });
    d.sync("close_settings_panel", {}, [](const Call& c) { return close_settings_panel(c.app); });
    d.sync("show_overlay", {}, [](const Call& c) { show_overlay(c.app); });
    d.sync("hide_overlay", {}, [](const Call& c) { hide_overlay(c.app); });
    // The calling window may be null, in which case start_dragging receives a null pointer.
    d.sync("start_dragging", {}, [](const Call& c) { return start_dragging(c.window.get()); });
    // Negative sizes and those above 4294967295 are refused while decoding; zero passes through.
    d.sync<std::uint32_t, std::uint32_t>(
        "set_subtitle_window_size", {"width", "height"},
        [](const Call& c, std::uint32_t w, std::uint32_t h) { return set_subtitle_window_size(c.app, w, h); });
    d.sync("reset_overlay_position", {}, [](const Call& c) { return reset_overlay_position(c.app); });
    d.sync<nlohmann::json>("apply_subtitle_style", {"style"},
                           [](const Call& c, nlohmann::json style) { return apply_subtitle_style(c.app, style); });
    d.sync("get_window_locked", {}, [](const Call&) { return get_window_locked(); });
    d.sync("get_subtitle_window_size", {}, [](const Call&) { return get_subtitle_window_size(); });
}

}  // namespace app
