// Showing the overlay: saved or default placement, then the window operations in order, each
// failure ignored.
#include "overlay/overlay.hpp"

#include "config/store.hpp"
#include "config/updaters.hpp"

namespace overlay {
namespace {

// Places the overlay window from the saved settings and shows it. A position that counts as not
// chosen gets the default place; any other is fitted to a monitor through find_monitor_at, with a
// fixed place as the last resort. The chosen logical placement is then converted to a physical
// frame, and both are applied to the window.
constexpr std::int32_t POSITION_UNSET = -32000;

}  // namespace

std::optional<MonitorFit> find_monitor_at(shell::Shell& app, std::int32_t x, std::int32_t y,
                                          std::uint32_t width, std::uint32_t height) {
    std::optional<std::vector<shell::Monitor>> monitors;
    // A failed query leaves the list empty, which leads to the primary monitor just as an
    // unmatched point does.
    if (auto list = app.monitors()) monitors = std::move(list).value();
    bool found = false;
    if (monitors) {
        // Only ask for the primary monitor when no monitor holds the point.
        found = fit_to_monitors(monitors, std::nullopt, x, y, width, height).has_value();
    }
    std::optional<shell::Monitor> primary;
    if (!found) {
        if (auto p = app.primary_monitor()) primary = std::move(p).value();
    }
    return fit_to_monitors(monitors, primary, x, y, width, height);
}

void show_overlay_window(shell::Shell& app) {
    auto window = app.window("overlay");
    // Leaves before the settings are read, so without a window the saved position is not reset
    // either.
    if (!window) return;
    config::Settings settings = config::load_settings();
    const auto& style = settings.subtitle_style;
    std::uint32_t w = settings.subtitle_window.width, h = settings.subtitle_window.height;

    bool unset = style.position_x == POSITION_UNSET && style.position_y == POSITION_UNSET;
    // Before migration, 0,0 counts as no choice; once position_migrated is set, the same 0,0 is a
    // real position and goes through the monitor fit.
    bool legacy_zero = !style.position_migrated && style.position_x == 0 && style.position_y == 0;
    Placement place;
    if ((style.position_migrated && unset) || legacy_zero) {
        if (legacy_zero) (void)config::reset_subtitle_position();
        std::optional<shell::Monitor> primary;
        if (auto p = app.primary_monitor()) primary = std::move(p).value();
        place = default_placement(primary, w, h);
    } else if (auto fit = find_monitor_at(app, style.position_x, style.position_y, w, h)) {
        place = Placement{fit->x, fit->y, fit->width, fit->height, fit->scale_factor};
    } else {
        // Reached when no monitor holds the saved point and the primary monitor is unknown too.
        // Scale 1.0 makes the physical frame equal to the logical one.
        place = Placement{20, 20, w, h, 1.0};
    }
    PhysicalFrame frame = physical_frame(place);

    (void)window->set_size({place.width, place.height});
    (void)window->set_position(frame.position);
    // The frame is signed, so its size is raised to at least 0 before the cast; a negative value
    // would turn into a huge unsigned one.
    if (window->native_handle())
        (void)window->set_native_frame_topmost(
            frame.position, {static_cast<std::uint32_t>(std::max(frame.width, 0)),
                             static_cast<std::uint32_t>(std::max(frame.height, 0))});
    (void)window->set_ignore_cursor_events(false);
    shell::Rgba clear{0, 0, 0, 1};
    if (window->set_background_color(clear)) (void)window->set_webview_background_color(clear);
    (void)window->show();
    (void)window->set_always_on_top(true);
}

}  // namespace overlay
