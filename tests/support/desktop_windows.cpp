// A full-screen window and a focused one through Xlib and the EWMH messages programs send, the
// screen in a rectangle, the pointer through xdotool.
#include "support/desktop_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace support {
namespace {

// Opens coloured windows on X connections of their own, asks the window manager for full screen or
// focus, and polls until the server reports it. Constructors set the properties the window manager
// reads at the map and then map the window; the wait functions send the remaining requests once it
// is viewable. The free functions at the end open a short-lived connection per call to read window
// positions and screen pixels, or run xdotool for the pointer.
Display* dpy(void* d) { return static_cast<Display*>(d); }

// EWMH requests go to the root window with the substructure masks, which is where a window manager
// listens; the window field names the one meant. XSendEvent only queues the message, so the flush
// is what gets it out without waiting for a later call.
void wm_message(Display* d, ::Window w, const char* type, long a0, long a1, long a2) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, type, False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = a0;
    e.xclient.data.l[1] = a1;
    e.xclient.data.l[2] = a2;
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
}

// Polls until the window is viewable with the focus and `shown` holds of its attributes; `ask` is
// called once, when it is first viewable, for what the window manager must be asked then.
template <typename Ask, typename Shown>
bool wait_viewable_with_focus(Display* d, ::Window w, Ask ask, Shown shown) {
    // A window whose display did not open has zeros here, so this fails at once instead of polling
    // to the limit.
    if (!d || !w) return false;
    bool asked = false;
    return poll_until(STEP_LIMIT, [&] {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, w, &a)) return false;
        // `asked` lives outside the lambda, so the request goes out on one poll and the later ones
        // only watch for its effect.
        if (a.map_state == IsViewable && !asked) {
            ask();
            asked = true;
        }
        ::Window focus = None;
        int revert = 0;
        XGetInputFocus(d, &focus, &revert);
        // `a` was read before ask() ran, so a size change it causes is seen on a later poll.
        return a.map_state == IsViewable && focus == w && shown(a);
    });
}

}  // namespace

ColourWindow::ColourWindow(Rgb c, Rect place, const char* name) : display_(XOpenDisplay(nullptr)) {
    Display* d = dpy(display_);
    if (!d) return;
    // Packs red, green and blue into one pixel with red highest: {255, 128, 0} gives 0xff8000.
    // This fits a TrueColor visual with 8 bits a channel, the layout picture_of_area() unpacks.
    const unsigned long pixel = (static_cast<unsigned long>(c[0]) << 16) | (c[1] << 8) | c[2];
    // The border width is 0 and the background is the colour, so the server paints the window
    // itself and no expose events need handling.
    window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), place.x, place.y, place.width, place.height, 0, pixel,
                                  pixel);
    XStoreName(d, window_, name);
}

ColourWindow::~ColourWindow() {
    if (!display_) return;
    // The window id belongs to this connection, so it is destroyed before the connection closes.
    if (window_) XDestroyWindow(dpy(display_), window_);
    XCloseDisplay(dpy(display_));
}

void ColourWindow::map_raised() {
    Display* d = dpy(display_);
    if (!d) return;
    XMapRaised(d, window_);
    XFlush(d);
}

FullScreenWindow::FullScreenWindow(Rgb c) : ColourWindow(c, {100, 100, 640, 360}, "full-screen player") {
    Display* d = dpy(display_);
    if (!d) return;
    // Full screen from its first map, as players that open straight into full screen ask for it.
    Atom fullscreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
    // Must be set before the map, when the window manager reads it. Xlib takes format 32 data as
    // an array of longs, which an Atom matches in size.
    XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&fullscreen), 1);
    XSelectInput(d, window_, StructureNotifyMask);
    map_raised();
}

bool FullScreenWindow::wait_shown() {
    Display* d = dpy(display_);
    return wait_viewable_with_focus(
        d, window_,
        [&] {
            // Also through the message, for window managers that read the state only from it.
            wm_message(d, window_, "_NET_WM_STATE", 1, static_cast<long>(XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False)), 0);
            activate();
        },
        [&](const XWindowAttributes& a) {
            // The window starts at 640x360, so on a 1920x1080 screen this holds only after the
            // window manager has resized it.
            return a.width == DisplayWidth(d, DefaultScreen(d)) && a.height == DisplayHeight(d, DefaultScreen(d));
        });
}

void FullScreenWindow::activate() {
    Display* d = dpy(display_);
    if (!d || !window_) return;
    // The 1 says that an ordinary application asks; CurrentTime stands in for the time of a user
    // action.
    wm_message(d, window_, "_NET_ACTIVE_WINDOW", 1, CurrentTime, 0);
}

FocusedWindow::FocusedWindow(Rgb c, Rect place) : ColourWindow(c, place, "focused window") {
    Display* d = dpy(display_);
    if (!d) return;
    // Where it asked to be, not where the window manager would put it.
    XSizeHints hints{};
    // Says that the user chose position and size, which window managers generally respect over
    // their own placement. Set before map_raised(), as it is read at the map.
    hints.flags = USPosition | USSize;
    hints.x = place.x;
    hints.y = place.y;
    hints.width = place.width;
    hints.height = place.height;
    XSetWMNormalHints(d, window_, &hints);
    map_raised();
}

bool FocusedWindow::wait_focused() {
    Display* d = dpy(display_);
    return wait_viewable_with_focus(
        d, window_, [&] { wm_message(d, window_, "_NET_ACTIVE_WINDOW", 1, CurrentTime, 0); },
        [](const XWindowAttributes&) { return true; });
}

std::optional<Rect> window_rect(const std::string& window) {
    Display* d = XOpenDisplay(nullptr);
    // An empty id must not reach std::stoul, which throws on it.
    if (!d || window.empty()) {
        if (d) XCloseDisplay(d);
        return std::nullopt;
    }
    XWindowAttributes a;
    int x = 0, y = 0;
    ::Window child;
    std::optional<Rect> r;
    const ::Window w = std::stoul(window);
    // The attributes come first because they supply a.root. Translating the window's own corner
    // (0, 0) to the root gives its screen position; a.x and a.y would be relative to the parent,
    // often a window manager's frame.
    if (XGetWindowAttributes(d, w, &a) && XTranslateCoordinates(d, w, a.root, 0, 0, &x, &y, &child))
        r = Rect{x, y, a.width, a.height};
    XCloseDisplay(d);
    return r;
}

std::optional<ScreenPicture> picture_of_area(Rect r) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return std::nullopt;
    const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
    // Clamps the edges, not the size: x = -10 with width 50 gives x0 = 0 and x1 = 40, a picture 40
    // wide. A rectangle wholly off the screen collapses to x1 == x0 and yields no picture.
    // XGetImage fails with an X error if asked for pixels outside the root window.
    const int x0 = std::clamp(r.x, 0, sw), y0 = std::clamp(r.y, 0, sh);
    const int x1 = std::clamp(r.x + r.width, 0, sw), y1 = std::clamp(r.y + r.height, 0, sh);
    std::optional<ScreenPicture> out;
    if (x1 > x0 && y1 > y0) {
        if (XImage* image = XGetImage(d, DefaultRootWindow(d), x0, y0, static_cast<unsigned>(x1 - x0),
                                      static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap)) {
            ScreenPicture p{x1 - x0, y1 - y0, {}};
            p.rgb.reserve(static_cast<std::size_t>(p.width) * p.height * 3);
            for (int row = 0; row < p.height; ++row)
                for (int col = 0; col < p.width; ++col) {
                    // Rows run from the top, three bytes a pixel in the order red, green, blue:
                    // 0x336699 becomes 51, 102, 153.
                    const unsigned long px = XGetPixel(image, col, row);
                    p.rgb.push_back(static_cast<std::uint8_t>((px >> 16) & 0xff));
                    p.rgb.push_back(static_cast<std::uint8_t>((px >> 8) & 0xff));
                    p.rgb.push_back(static_cast<std::uint8_t>(px & 0xff));
                }
            XDestroyImage(image);
            out = std::move(p);
        }
    }
    XCloseDisplay(d);
    return out;
}

bool move_pointer(int x, int y) {
    return run_output("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y)).has_value();
}

// Press and release are separate calls, so a drag is press_button(true), move_pointer(),
// press_button(false). Button 1 is the left one.
bool press_button(bool down) { return run_output(std::string("xdotool ") + (down ? "mousedown" : "mouseup") + " 1").has_value(); }

}  // namespace support
