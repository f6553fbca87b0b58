// Watches a start on the X display for the performance bench: paints the root window a plain
// colour, then looks at the window with the given title every few milliseconds and reports, as
// one JSON line, when it was first mapped, when the screen first showed its page content (light
// text pixels) and how many looks found it on screen as an opaque black box. Optionally saves every look of the
// screen around the window as a PPM picture. With --after-paint it stops that many seconds after the
// first paint. With --close it only asks the shown window whose title contains TEXT to close (as a window
// manager's close button does) and exits: 0 when it found one, 1 when not.
//   bench_paint_watch --title T --since EPOCH_SECONDS --seconds S [--every-ms N] [--after-paint S] [--frames DIR]
//   bench_paint_watch --close TEXT
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr unsigned long ROOT_COLOUR = 0x4a7ab0;

int ignore_errors(Display*, XErrorEvent*) { return 0; }

double epoch_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string window_title(Display* d, Window w) {
    std::string out;
    XTextProperty p;
    if (XGetWMName(d, w, &p) && p.value) {
        out.assign(reinterpret_cast<const char*>(p.value), p.nitems);  // UTF-8 titles as they are
        XFree(p.value);
    }
    return out;
}

std::optional<Window> find_window(Display* d, Window w, const std::string& title, bool containing = false) {
    {
        const std::string name = window_title(d, w);
        bool match = containing ? !name.empty() && name.find(title) != std::string::npos : title == name;
        if (match) return w;
    }
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < n && !found; ++i) found = find_window(d, kids[i], title, containing);
    if (kids) XFree(kids);
    return found;
}

struct Look {
    // Light text pixels: the page has drawn. The overlay's idle text is a grey of about 180 over its
    // dark glass, the reference's white; the screen's blue background has no channel that light.
    bool painted = false;
    bool black = false;    // almost every pixel pure black and no text
};

Look classify(XImage* img) {
    long light = 0, black = 0, total = 0;
    for (int y = 0; y < img->height; ++y) {
        for (int x = 0; x < img->width; ++x) {
            unsigned long p = XGetPixel(img, x, y);
            unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            ++total;
            if (r > 150 && g > 150 && b > 150) ++light;
            if (r < 4 && g < 4 && b < 4) ++black;
        }
    }
    Look l;
    l.painted = light >= 20;
    l.black = !l.painted && total > 0 && black * 10 >= total * 9;
    return l;
}

void save_ppm(Display* d, Window root, int x, int y, int w, int h, const std::string& path) {
    XImage* img = XGetImage(d, root, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!img) return;
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fprintf(f, "P6\n%d %d\n255\n", w, h);
        for (int yy = 0; yy < h; ++yy)
            for (int xx = 0; xx < w; ++xx) {
                unsigned long p = XGetPixel(img, xx, yy);
                unsigned char rgb[3] = {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                                        static_cast<unsigned char>(p)};
                std::fwrite(rgb, 1, 3, f);
            }
        std::fclose(f);
    }
    XDestroyImage(img);
}

}  // namespace

int main(int argc, char** argv) {
    std::string title, frames, close;
    double since = epoch_now(), seconds = 10, after_paint = -1;
    int every_ms = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--title") title = argv[i + 1];
        else if (k == "--since") since = std::atof(argv[i + 1]);
        else if (k == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (k == "--every-ms") every_ms = std::atoi(argv[i + 1]);
        else if (k == "--frames") frames = argv[i + 1];
        else if (k == "--after-paint") after_paint = std::atof(argv[i + 1]);
        else if (k == "--close") close = argv[i + 1];
    }
    Display* d = XOpenDisplay(nullptr);
    if (d && !close.empty()) {
        XSetErrorHandler(ignore_errors);
        auto w = find_window(d, DefaultRootWindow(d), close, true);
        XWindowAttributes a;
        if (w && !(XGetWindowAttributes(d, *w, &a) && a.map_state == IsViewable)) w.reset();  // not shown yet
        if (w) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = *w;
            e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
            e.xclient.format = 32;
            e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, *w, False, NoEventMask, &e);
            XSync(d, False);
        }
        XCloseDisplay(d);
        return w ? 0 : 1;
    }
    if (!d || title.empty()) {
        std::fprintf(stderr, "paint_watch: no display or no --title\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    Window root = DefaultRootWindow(d);
    XSetWindowBackground(d, root, ROOT_COLOUR);
    XClearWindow(d, root);
    XFlush(d);

    std::optional<double> mapped_at, painted_at;
    long looks = 0, black_looks = 0, saved = 0;
    const double end = epoch_now() + seconds;
    while (epoch_now() < end) {
        const double t = epoch_now() - since;
        if (painted_at && after_paint >= 0 && t > *painted_at + after_paint) break;
        if (auto w = find_window(d, root, title)) {
            XWindowAttributes a;
            if (XGetWindowAttributes(d, *w, &a) && a.map_state == IsViewable) {
                if (!mapped_at) mapped_at = t;
                int rx = 0, ry = 0;
                Window child;
                XTranslateCoordinates(d, *w, root, 0, 0, &rx, &ry, &child);
                // What the screen shows where the window is (a window's own image is undefined where
                // it is shaped away or covered).
                const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
                const int x0 = std::clamp(rx, 0, sw), y0 = std::clamp(ry, 0, sh);
                const int x1 = std::clamp(rx + a.width, 0, sw), y1 = std::clamp(ry + a.height, 0, sh);
                XImage* img = x1 > x0 && y1 > y0 ? XGetImage(d, root, x0, y0, static_cast<unsigned>(x1 - x0),
                                                             static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap)
                                                 : nullptr;
                if (img) {
                    Look l = classify(img);
                    XDestroyImage(img);
                    ++looks;
                    if (l.black) ++black_looks;
                    if (l.painted && !painted_at) painted_at = t;
                    if (!frames.empty()) {
                        char name[64];
                        std::snprintf(name, sizeof name, "/%04ld-%06.3fs-%s.ppm", saved++, t,
                                      l.black ? "black" : l.painted ? "painted" : "unpainted");
                        const int margin = 40;
                        save_ppm(d, root, std::max(rx - margin, 0), std::max(ry - margin, 0),
                                 a.width + 2 * margin, a.height + 2 * margin, frames + name);
                    }
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(every_ms));
    }
    auto num = [](const std::optional<double>& v) { return v ? std::to_string(*v) : std::string("null"); };
    std::printf("{\"mapped_s\": %s, \"first_paint_s\": %s, \"looks\": %ld, \"black_looks\": %ld}\n",
                num(mapped_at).c_str(), num(painted_at).c_str(), looks, black_looks);
    XCloseDisplay(d);
    return 0;
}
