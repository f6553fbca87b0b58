// Where the settings panel goes when it has no saved place: clear of the overlay, on a side of it
// with room on the overlay's monitor, in 64-bit arithmetic with saturation.
#pragma once

#include "platform/shell.hpp"

#include <cstdint>

namespace app {

// The settings window's minimum logical size; smaller requested sizes are raised to it.
inline constexpr std::uint32_t SETTINGS_MIN_WIDTH = 640;
inline constexpr std::uint32_t SETTINGS_MIN_HEIGHT = 540;

// The panel's logical position for its logical size, from the overlay's physical outer position
// and size on the overlay's monitor. The first side whose room on that monitor takes the panel and
// a margin of 10 logical pixels: right of the overlay, then left of it (both at the overlay's top
// edge), then above it, then below it (both centred on the overlay, kept within the monitor's
// width). With room on no side, left of the overlay.
shell::Position panel_clear_of_overlay(shell::Position overlay_position, shell::Size overlay_size,
                                       const shell::Monitor& monitor, shell::Size panel_size);

// A logical position in physical pixels: rounded, saturated; unchanged when scale <= 0.
shell::Position logical_to_physical(shell::Position logical, double scale);

}  // namespace app
