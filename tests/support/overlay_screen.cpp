// Finding the overlay window with xdotool, and the screen where it is through Xlib: one picture
// of the window's rectangle per look, measured in the test's own process and kept as a PNG.
#include "support/overlay_screen.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>

// Finds the overlay's window, copies the screen where it lies and reduces the copy to one number,
// so that a test can follow text appearing and fading. red_amount() opens a new Screen for each
// look, and settled_red_amount() repeats such looks until they agree. Screen owns the X connection
// and the background pixmap painted through it. Compositor starts a child process and asks the
// Screen it was given whether a compositing manager has taken over, so that Screen must be open
// for running() to become true.
extern char** environ;

namespace support {

std::string wait_for_overlay_window(std::chrono::milliseconds limit) {
    std::string id;
    // Only the trailing newline is trimmed, so one left inside means several windows: "123\n"
    // becomes "123" and is accepted, while "123\n456\n" keeps its inner newline and is polled
    // again.
    const bool one = poll_until(limit, [&] {
        auto out = run_output("xdotool search --onlyvisible --name '^Tessivane Subtitle$'");
        id = out ? *out : "";
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        return !id.empty() && id.find('\n') == std::string::npos;
    });
    return one ? id : "";
}

long red_amount(const std::string& window, const std::filesystem::path& keep_as) {
    Screen screen;
    auto picture = screen.picture_of(window);
    if (!picture || !picture->save_png(keep_as)) return -1;
    // Each pixel's red above its green and blue, in units of the full channel.
    long long sum = 0;
    // A pixel of (255, 0, 0) adds 255, which is 1 in the result; (128, 0, 0) adds about a half,
    // and a grey (200, 200, 200) adds 0.
    for (std::size_t i = 0; i + 2 < picture->rgb.size(); i += 3)
        sum += std::max(0, picture->rgb[i] - std::max(picture->rgb[i + 1], picture->rgb[i + 2]));
    return std::lround(static_cast<double>(sum) / 255.0);
}

long settled_red_amount(const std::string& window, const std::filesystem::path& keep_as,
                        std::chrono::milliseconds limit) {
    // A new line rises in held steps of 60 ms: two quick looks can both fall on one step, so the
    // picture counts as settled once it has held for longer than the whole rise.
    constexpr std::chrono::milliseconds HELD{400};
    long last = red_amount(window, keep_as);
    auto since = std::chrono::steady_clock::now();
    poll_until(limit, [&] {
        const long now = red_amount(window, keep_as);
        const auto at = std::chrono::steady_clock::now();
        // Looks agree within 2% of the previous one: after 1000, up to 20 more or less. Below 50
        // the integer division gives 0, so they must be equal. A failed look (-1) agrees with
        // nothing and restarts the wait.
        const bool same = now >= 0 && last >= 0 && std::abs(now - last) <= std::max(last, 1L) / 50;
        if (!same) since = at;
        last = now;
        return same && at - since >= HELD;
    });
    // When the limit passes first, this is an unsettled amount, or -1 if the last look failed.
    return last;
}

}  // namespace support

namespace support {

Rgb ScreenPicture::at(int x, int y) const {
    // Rows are packed without padding: in a picture 10 wide, (2, 1) starts at byte (1 * 10 + 2) *
    // 3 = 36. x and y must lie inside the picture, as nothing checks them.
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

void ScreenPicture::save_ppm(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary);
    out << "P6 " << width << " " << height << " 255\n";
    out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
}

bool ScreenPicture::save_png(const std::filesystem::path& path) const {
    if (width <= 0 || height <= 0) return false;
    // The pixbuf borrows rgb's bytes and has no function to free them, so the vector must stay
    // unchanged until the unref below.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                                 nullptr, nullptr);
    GError* error = nullptr;
    // The least compression: a look is kept for the eye, and a busy machine writes it at once.
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, "compression", "1", nullptr);
    if (error) g_error_free(error);
    g_object_unref(pixbuf);
    return saved;
}

Screen::Screen() : display_(XOpenDisplay(nullptr)) {}

Screen::~Screen() {
    if (!display_) return;
    // The pixmap is freed through the connection, so this comes before the close.
    if (pixmap_) XFreePixmap(static_cast<Display*>(display_), pixmap_);
    XCloseDisplay(static_cast<Display*>(display_));
}

void Screen::paint_background(Rgb c) {
    auto* d = static_cast<Display*>(display_);
    if (!d) return;
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    if (pixmap_) XFreePixmap(d, pixmap_);
    // A small tile is enough, since the server repeats a background pixmap over the whole root.
    // Its depth must equal the root's, or setting it as the background fails.
    pixmap_ = XCreatePixmap(d, root, 8, 8, static_cast<unsigned>(DefaultDepth(d, screen)));
    GC gc = XCreateGC(d, pixmap_, 0, nullptr);
    // Packs the colour as 0xRRGGBB, the layout picture_of() unpacks: {255, 128, 0} becomes
    // 0xff8000.
    XSetForeground(d, gc, (static_cast<unsigned long>(c[0]) << 16) | (c[1] << 8) | c[2]);
    XFillRectangle(d, pixmap_, gc, 0, 0, 8, 8);
    XFreeGC(d, gc);
    XSetWindowBackgroundPixmap(d, root, pixmap_);
    XClearWindow(d, root);
    const Atom id = XInternAtom(d, "_XROOTPMAP_ID", False);
    // Xlib takes format 32 data as an array of longs, which is why the address of the unsigned
    // long pixmap_ can be passed directly.
    XChangeProperty(d, root, id, XA_PIXMAP, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&pixmap_), 1);
    // Waits until the server has handled the requests, so a picture taken next, even over another
    // connection, comes after them.
    XSync(d, False);
}

bool Screen::composited() const {
    auto* d = static_cast<Display*>(display_);
    if (!d) return false;
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    return XGetSelectionOwner(d, XInternAtom(d, name.c_str(), False)) != None;
}

std::optional<ScreenPicture> Screen::picture_of(const std::string& window) {
    auto* d = static_cast<Display*>(display_);
    if (!d || window.empty()) return std::nullopt;
    // The id is the decimal text from xdotool; text that does not start with a number makes stoul
    // throw.
    const Window w = std::stoul(window);
    const Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    int x = 0, y = 0;
    Window child;
    // A window's own x and y are relative to its parent, which may be a window manager's frame, so
    // its corner is translated to root coordinates.
    if (!XGetWindowAttributes(d, w, &a) || !XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child)) return std::nullopt;
    // The rectangle must lie wholly on the screen, or the server answers with BadMatch.
    XImage* image = XGetImage(d, root, x, y, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                              ZPixmap);
    if (!image) return std::nullopt;
    ScreenPicture p{a.width, a.height, {}};
    p.rgb.reserve(static_cast<std::size_t>(a.width) * a.height * 3);
    for (int row = 0; row < a.height; ++row)
        for (int col = 0; col < a.width; ++col) {
            const unsigned long px = XGetPixel(image, col, row);
            p.rgb.push_back(static_cast<std::uint8_t>((px >> 16) & 0xff));
            p.rgb.push_back(static_cast<std::uint8_t>((px >> 8) & 0xff));
            p.rgb.push_back(static_cast<std::uint8_t>(px & 0xff));
        }
    XDestroyImage(image);
    return p;
}

Compositor::Compositor(const Screen& screen, bool shadows)
    : Compositor(screen, {"xcompmgr", shadows ? "-c" : "-n"}) {}

Compositor::Compositor(const Screen& screen, const std::vector<std::string>& command) {
    // A copy, because argv needs writable strings; its pointers stay valid as args is not changed
    // afterwards.
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (args.empty() || posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return;
    }
    // If the selection is not taken in time, running_ stays false but pid_ is kept, so the
    // destructor still stops the child.
    running_ = poll_until(STEP_LIMIT, [&] { return screen.composited(); });
}

Compositor::~Compositor() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
}

}  // namespace support
