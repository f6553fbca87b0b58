// Window commands, shortcut actions and window-event handlers.
#include "app/window_commands.hpp"

#include "app/window_geometry.hpp"
#include "app/window_placement.hpp"
#include "config/log.hpp"
#include "config/store.hpp"
#include "config/updaters.hpp"
#include "overlay/overlay.hpp"

#include <algorithm>
#include <charconv>

namespace app {
namespace {

// Shortest text that reads back as the same double ("1", "1.5").
std::string number_text(double v) {
    char buf[32];
    // The shortest form of a double takes at most 24 characters, so the buffer cannot run out and
    // the error code needs no check. No terminator is written, hence the end pointer below.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// Takes the saved position, or a place beside the overlay when there is none, fits it into a
// monitor and only then moves, sizes and shows the window. The overlay window must exist even when
// the saved position is used.
util::Status open_settings_panel(shell::Shell& app) {
    auto overlay_window = app.window("overlay");
    if (!overlay_window) return util::err("overlay window not found");
    auto settings_window = app.window("settings");
    if (!settings_window) return util::err("settings window not found");

    const config::SettingsPanel saved = config::load_settings().settings_panel;
    std::int32_t x = saved.x, y = saved.y;
    // A saved size below the minimum is raised before the fitting, so the monitor search works
    // with the size the panel will ask for.
    std::uint32_t w = std::max(saved.width, SETTINGS_MIN_WIDTH), h = std::max(saved.height, SETTINGS_MIN_HEIGHT);
    double s = 1.0;
    // (0, 0) stands for "no saved position"; a single zero does not, so (0, 200) is restored as
    // saved. If no monitor is found for a saved position, it is used unchanged with scale 1.0.
    if (x != 0 || y != 0) {
        if (auto fit = overlay::find_monitor_at(app, x, y, w, h)) {
            x = fit->x, y = fit->y, w = fit->width, h = fit->height, s = fit->scale_factor;
        }
    } else {
        auto pos = overlay_window->outer_position();
        if (!pos) return util::err(pos.error());
        auto size = overlay_window->outer_size();
        if (!size) return util::err(size.error());
        auto monitor = overlay_window->current_monitor();
        if (!monitor) return util::err(monitor.error());
        // Two failures are told apart: the query itself failing, above, and a query that succeeds
        // but names no monitor.
        if (!*monitor) return util::err("no monitor found");
        shell::Position clear = panel_clear_of_overlay(*pos, *size, **monitor, {w, h});
        // This scale belongs to the overlay's monitor; the fit below replaces it together with the
        // rectangle, so position and scale stay from one monitor.
        x = clear.x, y = clear.y, s = (*monitor)->scale_factor;
        // Beside the overlay may reach past the monitor's bottom, or, with room on no side, off
        // the monitor: keep the panel whole on the monitor that holds it.
        if (auto fit = overlay::find_monitor_at(app, x, y, w, h)) {
            x = fit->x, y = fit->y, w = fit->width, h = fit->height, s = fit->scale_factor;
        }
    }
    // Only the position is converted; the size is handed to the window in logical units.
    shell::Position physical = logical_to_physical({x, y}, s);
    if (auto st = settings_window->set_position(physical); !st) return st;
    if (auto st = settings_window->set_size({w, h}); !st) return st;
    // Shown after position and size are set, so the panel does not appear at its old place first.
    // A step that fails returns before "settingsOpened" is sent.
    if (auto st = settings_window->show(); !st) return st;
    app.emit("settingsOpened", nullptr);
    config::log_info("UI", "settings panel opened at logical " + std::to_string(x) + "x" + std::to_string(y) +
                               " size " + std::to_string(w) + "x" + std::to_string(h) + " scale " + number_text(s) +
                               " (physical " + std::to_string(physical.x) + "x" + std::to_string(physical.y) + ")");
    return {};
}

util::Status close_settings_panel(shell::Shell& app) {
    if (auto settings_window = app.window("settings")) {
        // Saved ahead of hiding, so the geometry is stored even if the hide fails; in that case
        // "settingsClosed" is not sent. Without a settings window the event still goes out and the
        // call succeeds.
        save_settings_window_geometry(*settings_window);
        if (auto st = settings_window->hide(); !st) return st;
    }
    app.emit("settingsClosed", nullptr);
    config::log_info("UI", "settings panel closed");
    return {};
}

void show_overlay(shell::Shell& app) { overlay::show_overlay_window(app); }

void hide_overlay(shell::Shell& app) {
    if (auto w = app.window("overlay")) (void)w->hide();
}

util::Status start_dragging(shell::Window* window) {
    // The lock is read from the settings on each call, and a locked overlay is a success without a
    // drag, even for a null window.
    if (config::load_settings().window_locked) return {};
    if (!window) return util::err("window not found");
    return window->start_dragging();
}

util::Status set_subtitle_window_size(shell::Shell& app, std::uint32_t width, std::uint32_t height) {
    auto saved = config::save_subtitle_window_size(width, height);
    if (!saved) return util::err(saved.error());
    // The window gets the size the save returned, not the one asked for, so that it matches the
    // settings. A resize that fails is ignored and the stored size stays.
    if (auto w = app.window("overlay")) (void)w->set_size({saved->width, saved->height});
    config::log_info("CONFIG", "subtitle window size: " + std::to_string(saved->width) + "x" +
                                   std::to_string(saved->height));
    return {};
}

util::Status reset_overlay_position(shell::Shell& app) {
    // A failed save ends here, so listeners are not told of an unlocked overlay that was never
    // stored.
    if (auto st = config::save_overlay_reset(); !st) return st;
    overlay::show_overlay_window(app);
    app.emit("lock-changed", false);
    config::log_info("OVERLAY", "reset overlay position and unlocked");
    return {};
}

util::Status apply_subtitle_style(shell::Shell& app, const nlohmann::json& style) {
    auto merged = config::save_subtitle_style(style);
    if (!merged) return util::err(merged.error());
    // The event carries no data, so a listener has to fetch the new style itself; it is sent after
    // the save for that reason.
    app.emit("style-changed", nullptr);
    const config::SubtitleStyle& m = *merged;
    config::log_info("CONFIG", "subtitle style applied: size=" + std::to_string(m.font_size) +
                                   ", color=" + m.font_color + ", show_source=" + bool_text(m.show_source) +
                                   ", show_translated=" + bool_text(m.show_translated) +
                                   ", hide_delay=" + std::to_string(m.hide_delay_ms) +
                                   ", bg_opacity=" + std::to_string(m.bg_opacity) +
                                   ", multi_line=" + bool_text(m.multi_line_enabled) + "/" +
                                   std::to_string(m.multi_line_count));
    return {};
}

bool get_window_locked() { return config::load_settings().window_locked; }

nlohmann::json get_subtitle_window_size() {
    auto w = config::load_settings().subtitle_window;
    return {{"width", w.width}, {"height", w.height}};
}

// Returns before the lock has changed: the result reaches the caller only through the
// "lock-changed" event and the log, and a failed save sends no event.
void toggle_window_lock(shell::Shell& app) {
    // The save may wait for another process's settings lock: it runs on a thread of its own, and
    // the lock changes once the save went through. The thread keeps the shell.
    const bool started = app.thread_after(std::chrono::nanoseconds(0), [shell = app.shared_from_this()] {
        auto locked = config::toggle_window_locked();
        if (!locked) {
            config::log_info("HOTKEY", "toggle lock failed: " + locked.error());
            return;
        }
        config::log_info("CONFIG", std::string("window locked=") + bool_text(*locked));
        shell->emit("lock-changed", *locked);
        config::log_info("HOTKEY", std::string("window locked toggled -> ") + bool_text(*locked));
    });
    if (!started) config::log_info("HOTKEY", "toggle lock failed: no thread for the save");
}

void toggle_overlay_visibility(shell::Shell& app) {
    auto w = app.window("overlay");
    if (!w) return;
    auto visible = w->is_visible();
    // Shows the overlay only when the window clearly reports that it is hidden; a failed query
    // falls to the hide branch.
    if (visible && !*visible)
        overlay::show_overlay_window(app);
    else
        (void)w->hide();
}

void on_overlay_window_event(shell::Shell& app, const std::shared_ptr<GeometrySaves>& saves,
                             std::shared_ptr<shell::Window> window, shell::WindowEvent& event) {
    using Kind = shell::WindowEvent::Kind;
    if (event.kind == Kind::Moved || event.kind == Kind::Resized) {
        // With moves at 0, 100 and 200 ms after a quiet time, the first saves at once, the second
        // schedules a save for 400 ms and the third finds that one waiting.
        if (geometry_save_throttle(saves->OVERLAY_SAVE_THROTTLE, app.now()))
            save_overlay_window_geometry(app, *window);
        else
            schedule_geometry_save(app, saves, GeometryWindow::Overlay, window);
    } else if (event.kind == Kind::CloseRequested) {
        // The close is stopped because the window is reused: the toggle looks it up by name and
        // shows it again.
        event.prevent_close();
        (void)window->hide();
    }
}

void on_settings_window_event(shell::Shell& app, const std::shared_ptr<GeometrySaves>& saves,
                              std::shared_ptr<shell::Window> window, shell::WindowEvent& event) {
    using Kind = shell::WindowEvent::Kind;
    if (event.kind == Kind::Moved || event.kind == Kind::Resized) {
        // The settings window has a throttle of its own, so moving the overlay does not hold back
        // its saves.
        if (geometry_save_throttle(saves->SETTINGS_SAVE_THROTTLE, app.now()))
            save_settings_window_geometry(*window);
        else
            schedule_geometry_save(app, saves, GeometryWindow::Settings, window);
    } else if (event.kind == Kind::CloseRequested) {
        event.prevent_close();
        // Goes past the throttle, so a move just before closing is stored at once.
        save_settings_window_geometry(*window);
        (void)window->hide();
        // The same event as in close_settings_panel, so listeners learn of the closing either way.
        // Here it is sent even if the hide failed.
        app.emit("settingsClosed", nullptr);
    }
}

}  // namespace app
