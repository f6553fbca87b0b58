// The overlay window as the end-to-end tests see it on the private desktop: found by its title,
// and the red of the subtitle text (the saved font colour #ff0000) measured on the screen.
#pragma once

#include "support/app_process.hpp"

#include <chrono>
#include <filesystem>
#include <string>

namespace support {

// The id of the one visible "Tessivane Subtitle" window once it shows, or "" when none (or more
// than one) did within `limit`.
std::string wait_for_overlay_window(std::chrono::milliseconds limit = STEP_LIMIT);

// How much red the screen shows where the window is: the sum over its pixels of how far red
// rises above green and blue. The subtitle's text in the font colour #ff0000 counts; grey, white
// and the dark glass count nothing, and text fading out counts less and less. Read from the
// screen (not the window's own image), so it is what the user sees. The picture is kept at
// `keep_as`; -1 when it could not be taken or read.
long red_amount(const std::string& window, const std::filesystem::path& keep_as);

// Looks until two looks in a row agree (a fade or cross-fade has ended) or the limit passes; the
// last look.
long settled_red_amount(const std::string& window, const std::filesystem::path& keep_as,
                        std::chrono::milliseconds limit);

}  // namespace support
