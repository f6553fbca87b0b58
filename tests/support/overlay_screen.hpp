// The overlay window as the end-to-end tests see it on the private desktop: found by its title,
// the red of the subtitle text (the saved font colour #ff0000) measured on the screen, pictures
// of the screen where it is, a background of a known colour, and a compositing manager.
#pragma once

#include "support/app_process.hpp"

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

// The id of the one visible "Tessivane Subtitle" window once it shows, or "" when none (or more
// than one) did within `limit`.
std::string wait_for_overlay_window(std::chrono::milliseconds limit = STEP_LIMIT);

// How much red the screen shows where the window is: the sum over its pixels of how far red
// rises above green and blue (in units of the full channel). The subtitle's text in the font
// colour #ff0000 counts; grey, white and the dark glass count nothing, and text fading out counts
// less and less. Read from the screen (not the window's own image), so it is what the user sees:
// one picture of the window's rectangle, kept as a PNG at `keep_as`; -1 when it could not be
// taken or kept.
long red_amount(const std::string& window, const std::filesystem::path& keep_as);

// Looks until the looks have agreed for longer than a new line's rise (a fade, cross-fade or rise
// has ended) or the limit passes; the last look.
long settled_red_amount(const std::string& window, const std::filesystem::path& keep_as,
                        std::chrono::milliseconds limit);

using Rgb = std::array<int, 3>;

// The screen where a window is, as the user sees it: what the root window shows over its area.
struct ScreenPicture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // rows top to bottom, three bytes a pixel
    Rgb at(int x, int y) const;
    void save_ppm(const std::filesystem::path& path) const;
    bool save_png(const std::filesystem::path& path) const;
};

// The private desktop's display, held for as long as the object lives (the background painted
// with it stays while it does).
class Screen {
public:
    Screen();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;
    bool open() const { return display_ != nullptr; }
    // Fills the root window with one colour, also for a compositing manager (which paints the
    // pixmap named by _XROOTPMAP_ID).
    void paint_background(Rgb colour);
    // True while a compositing manager holds the screen's _NET_WM_CM_S0 selection.
    bool composited() const;
    std::optional<ScreenPicture> picture_of(const std::string& window);

private:
    void* display_ = nullptr;
    unsigned long pixmap_ = 0;
};

// A compositing manager started for a test and stopped (only it) when the object goes: xcompmgr,
// with `shadows` drawing a shadow around every window (xcompmgr -c), else none; or the given
// command line (another compositor with its options).
class Compositor {
public:
    explicit Compositor(const Screen& screen, bool shadows = false);
    Compositor(const Screen& screen, const std::vector<std::string>& command);
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;
    bool running() const { return running_; }

private:
    pid_t pid_ = -1;
    bool running_ = false;
};

}  // namespace support
