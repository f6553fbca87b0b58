// The window operations on GTK/GDK (X11), each run on the event-loop thread.
#include "platform/shell/web_window.hpp"

#include "platform/shell/bridge_script.hpp"
#include "platform/shell/main_loop.hpp"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
// Xlib defines Status as a macro.
#undef Status

#include <climits>
#include <cmath>

namespace shell {
namespace {

template <typename T>
util::Result<T> on_loop(std::function<util::Result<T>()> fn) {
    return loop::call<T>(std::move(fn));
}

util::Status on_loop(std::function<util::Status()> fn) {
    auto r = loop::call<bool>([fn = std::move(fn)]() -> util::Result<bool> {
        auto st = fn();
        if (!st) return util::err(st.error());
        return true;
    });
    if (!r) return util::err(r.error());
    return {};
}

std::int32_t to_physical(int logical, int scale) {
    return static_cast<std::int32_t>(std::clamp<long long>(static_cast<long long>(logical) * scale, INT32_MIN, INT32_MAX));
}

std::uint32_t to_physical_size(int logical, int scale) {
    return static_cast<std::uint32_t>(std::clamp<long long>(static_cast<long long>(logical) * scale, 0, UINT32_MAX));
}

int to_logical(long long physical, int scale) {
    return static_cast<int>(std::clamp<long long>(physical / std::max(scale, 1), INT32_MIN, INT32_MAX));
}

}  // namespace

Monitor monitor_record(GdkMonitor* m) {
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    return Monitor{model ? model : "", to_physical(g.x, s), to_physical(g.y, s), to_physical_size(g.width, s),
                   to_physical_size(g.height, s), static_cast<double>(s)};
}

std::vector<Monitor> display_monitors() {
    GdkDisplay* display = gdk_display_get_default();
    std::vector<Monitor> out;
    if (!display) return out;
    int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i)
        if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_record(m));
    return out;
}

std::optional<Monitor> display_primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    return monitor_record(m);
}

WebWindow::WebWindow(const WindowConfig& config, GtkWidget* window, WebKitWebView* view, bool composited)
    : label_(config.label), window_(window), view_(view), composited_(composited) {}

WebWindow::~WebWindow() {
    if (reveal_timer_) g_source_remove(reveal_timer_);
}

util::Status WebWindow::live() const {
    if (destroyed) return util::err("window " + label_ + " was destroyed");
    return {};
}

int WebWindow::scale() const { return std::max(gtk_widget_get_scale_factor(window_), 1); }

namespace {
constexpr gint64 PENDING_LIMIT_US = 1'000'000;
}

void WebWindow::request(Pending& p, int a, int b) { p = {a, b, g_get_monotonic_time(), true}; }

bool WebWindow::pending(Pending& p) const {
    if (p.set && g_get_monotonic_time() - p.since > PENDING_LIMIT_US) p.set = false;
    return p.set;
}

void WebWindow::configured(const GdkRectangle& frame) {
    if (pending_position_.set && frame.x == pending_position_.a && frame.y == pending_position_.b)
        pending_position_.set = false;
    if (pending_size_.set && frame.width == pending_size_.a && frame.height == pending_size_.b)
        pending_size_.set = false;
}

util::Status WebWindow::show() {
    return on_loop([this]() -> util::Status {
        if (auto st = live(); !st) return st;
        gtk_widget_show(window_);
        return {};
    });
}

util::Status WebWindow::hide() {
    return on_loop([this]() -> util::Status {
        if (auto st = live(); !st) return st;
        gtk_widget_hide(window_);
        return {};
    });
}

util::Status WebWindow::unminimize() {
    return on_loop([this]() -> util::Status {
        if (auto st = live(); !st) return st;
        gtk_window_deiconify(GTK_WINDOW(window_));
        return {};
    });
}

util::Status WebWindow::set_focus() {
    return on_loop([this]() -> util::Status {
        if (auto st = live(); !st) return st;
        gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
        return {};
    });
}

util::Result<bool> WebWindow::is_visible() {
    return on_loop<bool>([this]() -> util::Result<bool> {
        if (auto st = live(); !st) return util::err(st.error());
        return static_cast<bool>(gtk_widget_get_visible(window_));
    });
}

util::Status WebWindow::set_position(Position p) {
    return on_loop([this, p]() -> util::Status {
        if (auto st = live(); !st) return st;
        int s = scale();
        gtk_window_move(GTK_WINDOW(window_), to_logical(p.x, s), to_logical(p.y, s));
        request(pending_position_, to_logical(p.x, s), to_logical(p.y, s));
        return {};
    });
}

util::Status WebWindow::set_size(Size sz) {
    return on_loop([this, sz]() -> util::Status {
        if (auto st = live(); !st) return st;
        int w = static_cast<int>(std::clamp<std::uint32_t>(sz.width, 1, INT32_MAX / 8));
        int h = static_cast<int>(std::clamp<std::uint32_t>(sz.height, 1, INT32_MAX / 8));
        gtk_window_resize(GTK_WINDOW(window_), w, h);
        request(pending_size_, w, h);
        return {};
    });
}

util::Result<Position> WebWindow::outer_position() {
    return on_loop<Position>([this]() -> util::Result<Position> {
        if (auto st = live(); !st) return util::err(st.error());
        int x = 0, y = 0, s = scale();
        GdkWindow* gw = gtk_widget_get_window(window_);
        if (pending(pending_position_)) {
            x = pending_position_.a;
            y = pending_position_.b;
        } else if (gw && gtk_widget_get_mapped(window_))
            gdk_window_get_root_origin(gw, &x, &y);
        else
            gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        return Position{to_physical(x, s), to_physical(y, s)};
    });
}

util::Result<Size> WebWindow::outer_size() {
    return on_loop<Size>([this]() -> util::Result<Size> {
        if (auto st = live(); !st) return util::err(st.error());
        int s = scale();
        GdkWindow* gw = gtk_widget_get_window(window_);
        if (pending(pending_size_))
            return Size{to_physical_size(pending_size_.a, s), to_physical_size(pending_size_.b, s)};
        if (gw && gtk_widget_get_mapped(window_)) {
            GdkRectangle frame;
            gdk_window_get_frame_extents(gw, &frame);
            return Size{to_physical_size(frame.width, s), to_physical_size(frame.height, s)};
        }
        int w = 0, h = 0;
        gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
        return Size{to_physical_size(w, s), to_physical_size(h, s)};
    });
}

util::Result<Size> WebWindow::inner_size() {
    return on_loop<Size>([this]() -> util::Result<Size> {
        if (auto st = live(); !st) return util::err(st.error());
        int w = 0, h = 0, s = scale();
        if (pending(pending_size_)) {
            w = pending_size_.a;
            h = pending_size_.b;
        } else {
            gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
        }
        return Size{to_physical_size(w, s), to_physical_size(h, s)};
    });
}

util::Result<double> WebWindow::scale_factor() {
    return on_loop<double>([this]() -> util::Result<double> {
        if (auto st = live(); !st) return util::err(st.error());
        return static_cast<double>(scale());
    });
}

util::Result<std::optional<Monitor>> WebWindow::current_monitor() {
    return on_loop<std::optional<Monitor>>([this]() -> util::Result<std::optional<Monitor>> {
        if (auto st = live(); !st) return util::err(st.error());
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkWindow* gw = gtk_widget_get_window(window_);
        GdkMonitor* m = nullptr;
        if (gw) {
            m = gdk_display_get_monitor_at_window(display, gw);
        } else {
            int x = 0, y = 0;
            gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
            m = gdk_display_get_monitor_at_point(display, x, y);
        }
        if (!m) return std::optional<Monitor>{};
        return std::optional<Monitor>{monitor_record(m)};
    });
}

util::Status WebWindow::start_dragging() {
    return on_loop([this]() -> util::Status {
        if (auto st = live(); !st) return st;
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return util::err("no pointer device");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
        return {};
    });
}

util::Status WebWindow::set_ignore_cursor_events(bool ignore) {
    return on_loop([this, ignore]() -> util::Status {
        if (auto st = live(); !st) return st;
        gtk_widget_realize(window_);
        GdkWindow* gw = gtk_widget_get_window(window_);
        if (!gw) return util::err("window " + label_ + " has no native window");
        if (ignore) {
            cairo_region_t* empty = cairo_region_create();
            gdk_window_input_shape_combine_region(gw, empty, 0, 0);
            cairo_region_destroy(empty);
        } else {
            gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
        }
        return {};
    });
}

util::Status WebWindow::set_background_color(Rgba c) {
    return on_loop([this, c]() -> util::Status {
        if (auto st = live(); !st) return st;
        background = c;
        gtk_widget_queue_draw(window_);
        return {};
    });
}

util::Status WebWindow::set_webview_background_color(Rgba c) {
    return on_loop([this, c]() -> util::Status {
        if (auto st = live(); !st) return st;
        GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(view_, &rgba);
        return {};
    });
}

util::Status WebWindow::set_always_on_top(bool on_top) {
    return on_loop([this, on_top]() -> util::Status {
        if (auto st = live(); !st) return st;
        gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
        return {};
    });
}

util::Status WebWindow::set_title(const std::string& t) {
    return on_loop([this, t]() -> util::Status {
        if (auto st = live(); !st) return st;
        gtk_window_set_title(GTK_WINDOW(window_), t.c_str());
        return {};
    });
}

util::Result<std::string> WebWindow::title() {
    return on_loop<std::string>([this]() -> util::Result<std::string> {
        if (auto st = live(); !st) return util::err(st.error());
        const char* t = gtk_window_get_title(GTK_WINDOW(window_));
        return std::string(t ? t : "");
    });
}

std::optional<std::uint64_t> WebWindow::native_handle() {
    auto r = on_loop<std::uint64_t>([this]() -> util::Result<std::uint64_t> {
        if (auto st = live(); !st) return util::err(st.error());
        GdkWindow* gw = gtk_widget_get_window(window_);
        if (!gw || !GDK_IS_X11_WINDOW(gw)) return util::err("no X11 window");
        return static_cast<std::uint64_t>(gdk_x11_window_get_xid(gw));
    });
    if (!r) return std::nullopt;
    return *r;
}

util::Status WebWindow::set_native_frame_topmost(Position p, Size sz) {
    return on_loop([this, p, sz]() -> util::Status {
        if (auto st = live(); !st) return st;
        int s = scale();
        int w = std::max(to_logical(sz.width, s), 1), h = std::max(to_logical(sz.height, s), 1);
        gtk_window_move(GTK_WINDOW(window_), to_logical(p.x, s), to_logical(p.y, s));
        gtk_window_resize(GTK_WINDOW(window_), w, h);
        request(pending_position_, to_logical(p.x, s), to_logical(p.y, s));
        request(pending_size_, w, h);
        gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
        gtk_widget_show(window_);
        if (GdkWindow* gw = gtk_widget_get_window(window_)) gdk_window_raise(gw);
        return {};
    });
}

void WebWindow::on_event(std::function<void(WindowEvent&)> handler) {
    std::lock_guard lock(handler_mu_);
    handler_ = std::move(handler);
}

bool WebWindow::deliver(WindowEvent::Kind kind) {
    std::function<void(WindowEvent&)> handler;
    {
        std::lock_guard lock(handler_mu_);
        handler = handler_;
    }
    WindowEvent ev{kind};
    if (handler) handler(ev);
    return ev.close_prevented;
}

void WebWindow::dispatch_script(std::string script) {
    if (destroyed) return;
    if (!loaded_) {
        pending_.push_back(std::move(script));
        return;
    }
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void WebWindow::dispatch_event(std::string_view event, const std::string& script) {
    if (loaded_ && !listens(event)) return;
    dispatch_script(script);
}

void WebWindow::listen(std::string event) { listened_.insert(std::move(event)); }

void WebWindow::unlisten(std::string_view event) {
    if (auto it = listened_.find(event); it != listened_.end()) listened_.erase(it);
}

bool WebWindow::listens(std::string_view event) const { return listened_.contains(event); }

namespace {
// A page that has loaded but never reports a painted frame is shown all the same after this long.
constexpr guint REVEAL_LIMIT_MS = 10000;

gboolean reveal_after_limit(gpointer data) {
    auto* window = static_cast<WebWindow*>(data);
    window->page_painted();
    return G_SOURCE_REMOVE;
}
}  // namespace

void WebWindow::hold_until_painted() {
    if (destroyed) return;
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (!gw) return;
    // Straight to the X server: GDK would apply a toplevel's shape only at its next paint, after
    // the window is already on screen.
    Display* xd = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
    XShapeCombineRectangles(xd, GDK_WINDOW_XID(gw), ShapeBounding, 0, 0, nullptr, 0, ShapeSet, YXBanded);
    XFlush(xd);
    held_ = true;
    if (reveal_timer_) g_source_remove(reveal_timer_);
    reveal_timer_ = 0;
}

void WebWindow::page_painted() {
    if (reveal_timer_) g_source_remove(reveal_timer_);
    reveal_timer_ = 0;
    if (!held_ || destroyed) return;
    held_ = false;
    apply_shape();
}

void WebWindow::set_composited(bool composited) {
    if (destroyed || composited == composited_) return;
    composited_ = composited;
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
    std::string script = bridge_script(label_, composited);
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_remove_all_scripts(manager);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
    dispatch_script(composited_script(composited));
    apply_shape();
}

void WebWindow::set_painted_region(std::vector<RoundedRect> region) {
    if (destroyed) return;
    painted_region_ = std::move(region);
    if (!composited_) apply_shape();
}

void WebWindow::apply_shape() {
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (held_ || destroyed || !gw) return;
    Display* xd = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
    if (composited_ || !painted_region_) {
        XShapeCombineMask(xd, GDK_WINDOW_XID(gw), ShapeBounding, 0, 0, None, ShapeSet);
    } else {
        std::vector<XRectangle> rects;
        for (const ShapeRect& r : shape_rects(*painted_region_, scale())) {
            // X rectangles are 16 bits wide; a window is never larger.
            auto clip = [](int v, int lo, int hi) { return std::clamp(v, lo, hi); };
            rects.push_back({static_cast<short>(clip(r.x, SHRT_MIN, SHRT_MAX)), static_cast<short>(clip(r.y, SHRT_MIN, SHRT_MAX)),
                             static_cast<unsigned short>(clip(r.width, 0, USHRT_MAX)),
                             static_cast<unsigned short>(clip(r.height, 0, USHRT_MAX))});
        }
        XShapeCombineRectangles(xd, GDK_WINDOW_XID(gw), ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()),
                                ShapeSet, Unsorted);
    }
    XFlush(xd);
}

void WebWindow::arm_reveal_limit() {
    if (held_ && loaded_ && !reveal_timer_ && gtk_widget_get_mapped(window_))
        reveal_timer_ = g_timeout_add(REVEAL_LIMIT_MS, reveal_after_limit, this);
}

void WebWindow::page_load_started() {
    loaded_ = false;
    listened_.clear();
}

void WebWindow::page_load_finished() {
    loaded_ = true;
    arm_reveal_limit();
    while (!pending_.empty()) {
        std::string script = std::move(pending_.front());
        pending_.pop_front();
        dispatch_script(std::move(script));
    }
}

}  // namespace shell
