// Other programs' windows on the private desktop, as the end-to-end tests need them over and around
// the overlay: a focused full-screen window of one colour, a focused window beside it, the pointer,
// and what the screen shows in any rectangle.
#pragma once

#include "support/overlay_screen.hpp"

#include <optional>
#include <string>

namespace support {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// A window of one colour on a display connection of its own; it goes with the object.
class ColourWindow {
public:
    ColourWindow(const ColourWindow&) = delete;
    ColourWindow& operator=(const ColourWindow&) = delete;

protected:
    // Made at `place` with its name, not yet mapped; nothing when the display does not open.
    ColourWindow(Rgb colour, Rect place, const char* name);
    ~ColourWindow();
    // Maps it raised, once what the window manager reads at the map is set.
    void map_raised();

    void* display_ = nullptr;
    unsigned long window_ = 0;
};

// A window that asks the window manager for full screen and the focus, as a video player in full
// screen does.
class FullScreenWindow : ColourWindow {
public:
    explicit FullScreenWindow(Rgb colour);
    // True once the window manager shows it full screen (it covers the whole screen) with the focus.
    bool wait_shown();
    // Asks the window manager to raise it and give it the focus again.
    void activate();
};

// A window at a place of its own that asks the window manager for the focus, as the program the
// user works in holds it.
class FocusedWindow : ColourWindow {
public:
    FocusedWindow(Rgb colour, Rect place);
    // True once it is shown with the focus.
    bool wait_focused();
};

// Where a window is on the screen, or none.
std::optional<Rect> window_rect(const std::string& window);
// What the screen shows in a rectangle (clipped to the screen).
std::optional<ScreenPicture> picture_of_area(Rect area);

// The pointer, moved with xdotool.
bool move_pointer(int x, int y);
bool press_button(bool down);

}  // namespace support
