// The window commands of the command table, the two shortcut actions and the window-event
// handlers: opening and closing the settings panel, showing and hiding the overlay, the lock,
// the overlay size and style.
#pragma once

#include "app/window_geometry.hpp"
#include "platform/shell.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <memory>

namespace app {

util::Status open_settings_panel(shell::Shell& app);
util::Status close_settings_panel(shell::Shell& app);
void show_overlay(shell::Shell& app);
void hide_overlay(shell::Shell& app);
// Drags the calling window unless the overlay is locked.
util::Status start_dragging(shell::Window* window);
util::Status set_subtitle_window_size(shell::Shell& app, std::uint32_t width, std::uint32_t height);
util::Status reset_overlay_position(shell::Shell& app);
util::Status apply_subtitle_style(shell::Shell& app, const nlohmann::json& style);
bool get_window_locked();
nlohmann::json get_subtitle_window_size();

// Shortcut actions.
void toggle_window_lock(shell::Shell& app);
void toggle_overlay_visibility(shell::Shell& app);

// Window-event handlers: moves and resizes save the geometry (throttled by `saves`, the
// application state's), a close request hides.
void on_overlay_window_event(shell::Shell& app, const std::shared_ptr<GeometrySaves>& saves,
                             std::shared_ptr<shell::Window> window, shell::WindowEvent& event);
void on_settings_window_event(shell::Shell& app, const std::shared_ptr<GeometrySaves>& saves,
                              std::shared_ptr<shell::Window> window, shell::WindowEvent& event);

}  // namespace app
