// Saving the windows' geometry: at most one save per 300 ms per window while it moves, one
// deferred save to catch the last change, and the save of both windows at exit.
#pragma once

#include "platform/shell.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace app {

inline constexpr std::chrono::nanoseconds GEOMETRY_SAVE_INTERVAL{300'000'000};

// The instant of a window's last geometry save, none before the first.
struct GeometryThrottle {
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> last;
};

// The two windows' save throttles and deferred-save flags, held by the application state; a
// deferred save keeps them while it sleeps and saves.
struct GeometrySaves {
    GeometryThrottle OVERLAY_SAVE_THROTTLE;
    GeometryThrottle SETTINGS_SAVE_THROTTLE;
    std::atomic<bool> OVERLAY_SAVE_PENDING{false};
    std::atomic<bool> SETTINGS_SAVE_PENDING{false};
};

// True (and the instant stored) when no save happened in the last 300 ms; a clock reading before
// the stored instant counts as no time passed.
bool geometry_save_throttle(GeometryThrottle& throttle, std::chrono::steady_clock::time_point now);

enum class GeometryWindow { Overlay, Settings };

// Starts one deferred save of the window unless one is already waiting.
void schedule_geometry_save(shell::Shell& app, std::shared_ptr<GeometrySaves> saves, GeometryWindow which,
                            std::shared_ptr<shell::Window> window);

// The overlay's position and size fitted into its monitor (nothing while it is locked).
void save_overlay_window_geometry(shell::Shell& app, shell::Window& window);
// The settings window's position and outer size.
void save_settings_window_geometry(shell::Window& window);
// Both windows (either may be null), for the exit paths; the overlay's position also while locked.
// It needs no shell, so a late save on a thread of its own outlives nothing it uses.
void save_window_geometry(const std::shared_ptr<shell::Window>& overlay_window,
                          const std::shared_ptr<shell::Window>& settings_window);

}  // namespace app
