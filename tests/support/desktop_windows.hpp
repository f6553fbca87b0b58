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

// A window of one colour that asks the window manager for full screen and the focus, as a video
// player in full screen does; it goes with the object.
class FullScreenWindow {
public:
    explicit FullScreenWindow(Rgb colour);
    ~FullScreenWindow();
    FullScreenWindow(const FullScreenWindow&) = delete;
    FullScreenWindow& operator=(const FullScreenWindow&) = delete;
    // True once the window manager shows it full screen (it covers the whole screen) with the focus.
    bool wait_shown();
    // Asks the window manager to raise it and give it the focus again.
    void activate();

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
};

// A window of one colour at a place of its own that asks the window manager for the focus, as the
// program the user works in holds it; it goes with the object.
class FocusedWindow {
public:
    FocusedWindow(Rgb colour, Rect place);
    ~FocusedWindow();
    FocusedWindow(const FocusedWindow&) = delete;
    FocusedWindow& operator=(const FocusedWindow&) = delete;
    // True once it is shown with the focus.
    bool wait_focused();

private:
    void* display_ = nullptr;
    unsigned long window_ = 0;
};

// Where a window is on the screen, or none.
std::optional<Rect> window_rect(const std::string& window);
// What the screen shows in a rectangle (clipped to the screen).
std::optional<ScreenPicture> picture_of_area(Rect area);

// The pointer, moved with xdotool.
bool move_pointer(int x, int y);
bool press_button(bool down);

}  // namespace support
