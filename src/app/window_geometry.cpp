// Geometry throttles, deferred saves and the three geometry saves.
#include "app/window_geometry.hpp"

#include "config/store.hpp"
#include "config/updaters.hpp"
#include "overlay/overlay.hpp"

namespace app {

// Decides when a moved or resized window's geometry is written, and turns what the window reports
// into the stored form. An event asks the throttle first; when refused, it schedules one delayed
// save, which reads the geometry at the end of the delay and so catches the latest change. Each
// window has its own throttle, guarded by a mutex, and an atomic flag that holds back a second
// delayed save. The save for the exit paths uses neither.
bool geometry_save_throttle(GeometryThrottle& t, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(t.mu);
    // With a last save at 1000 ms, 1299 is refused and 1300 passes. A refusal leaves the stored
    // instant alone, so a steady stream of moves still saves once per interval.
    if (t.last && now < *t.last + GEOMETRY_SAVE_INTERVAL) return false;
    t.last = now;
    return true;
}

void schedule_geometry_save(shell::Shell& app, std::shared_ptr<GeometrySaves> saves, GeometryWindow which,
                            std::shared_ptr<shell::Window> window) {
    auto shell = app.shared_from_this();
    const bool overlay = which == GeometryWindow::Overlay;
    std::atomic<bool>& pending = overlay ? saves->OVERLAY_SAVE_PENDING : saves->SETTINGS_SAVE_PENDING;
    // Of several callers only the one that turns the flag from false to true goes on.
    if (pending.exchange(true)) return;
    // The thread holds the shell and `saves`, so they and its flag and throttle outlive a caller
    // that lets them go.
    auto save = [shell = std::move(shell), saves, overlay, window, &pending] {
        // Cleared before the geometry is read: a change during the save can then schedule another
        // one, where clearing it afterwards could lose that change.
        pending.store(false);
        auto& throttle = overlay ? saves->OVERLAY_SAVE_THROTTLE : saves->SETTINGS_SAVE_THROTTLE;
        if (overlay)
            save_overlay_window_geometry(*shell, *window);
        else
            save_settings_window_geometry(*window);
        // The instant is taken after the save, so the next interval counts from its end.
        auto now = shell->now();
        std::lock_guard lock(throttle.mu);
        throttle.last = now;
    };
    const bool started = app.thread_after(GEOMETRY_SAVE_INTERVAL, std::move(save));
    // Without a thread nothing would clear the flag, and every later deferred save of this window
    // would be dropped.
    if (!started) pending.store(false);
}

void save_overlay_window_geometry(shell::Shell& app, shell::Window& window) {
    if (config::load_settings().window_locked) return;
    auto pos = window.outer_position();
    if (!pos) return;
    auto size = window.inner_size();
    if (!size) return;
    auto scale = window.scale_factor();
    double s = scale ? *scale : 1.0;
    // The unsigned sizes are capped at INT32_MAX before the cast, as a larger value would turn
    // negative. A scale that cannot be read counts as 1.0.
    auto rect = overlay::to_logical_rect(pos->x, pos->y, static_cast<std::int32_t>(std::min<std::uint32_t>(size->width, INT32_MAX)),
                                         static_cast<std::int32_t>(std::min<std::uint32_t>(size->height, INT32_MAX)), s);
    auto fit = overlay::find_monitor_at(app, rect.x, rect.y, static_cast<std::uint32_t>(rect.width),
                                        static_cast<std::uint32_t>(rect.height));
    // When no monitor is found, nothing is written and the earlier placement stays.
    if (fit) (void)config::save_overlay_placement(fit->x, fit->y, fit->width, fit->height);
}

void save_settings_window_geometry(shell::Window& window) {
    auto pos = window.outer_position();
    if (!pos) return;
    auto size = window.outer_size();
    if (!size) return;
    auto scale = window.scale_factor();
    double s = scale ? *scale : 1.0;
    // Only the size is made logical here; the position is passed on as reported, together with the
    // scale.
    auto logical = overlay::to_logical_size(static_cast<std::int32_t>(std::min<std::uint32_t>(size->width, INT32_MAX)),
                                            static_cast<std::int32_t>(std::min<std::uint32_t>(size->height, INT32_MAX)), s);
    (void)config::save_settings_panel_geometry(pos->x, pos->y, s, static_cast<std::uint32_t>(logical.width),
                                               static_cast<std::uint32_t>(logical.height));
}

void save_window_geometry(const std::shared_ptr<shell::Window>& overlay_window,
                          const std::shared_ptr<shell::Window>& settings_window) {
    if (overlay_window) {
        if (auto pos = overlay_window->outer_position()) {
            auto scale = overlay_window->scale_factor();
            // Stays empty when the size cannot be read, so the position is still saved without it.
            std::optional<std::pair<std::int32_t, std::int32_t>> size;
            if (auto inner = overlay_window->inner_size())
                size = {static_cast<std::int32_t>(std::min<std::uint32_t>(inner->width, INT32_MAX)),
                        static_cast<std::int32_t>(std::min<std::uint32_t>(inner->height, INT32_MAX))};
            (void)config::save_overlay_geometry(pos->x, pos->y, scale ? *scale : 1.0, size);
        }
    }
    if (settings_window) save_settings_window_geometry(*settings_window);
}

}  // namespace app
