// Where the settings panel goes when it has no saved place: beside the overlay, on the side with
// room, in 64-bit arithmetic with saturation.
#pragma once

#include "platform/shell.hpp"

#include <cstdint>

namespace app {

// The settings window's minimum logical size; smaller requested sizes are raised to it.
inline constexpr std::uint32_t SETTINGS_MIN_WIDTH = 640;
inline constexpr std::uint32_t SETTINGS_MIN_HEIGHT = 540;

// The panel's logical position beside the overlay (physical outer position and size) on the
// overlay's monitor: right of it when the monitor has room for the panel and a margin of 10
// logical pixels, else left of it; the overlay's top edge.
shell::Position panel_beside_overlay(shell::Position overlay_position, shell::Size overlay_size,
                                     const shell::Monitor& monitor, std::uint32_t panel_width);

// A logical position in physical pixels: rounded, saturated; unchanged when scale <= 0.
shell::Position logical_to_physical(shell::Position logical, double scale);

}  // namespace app
