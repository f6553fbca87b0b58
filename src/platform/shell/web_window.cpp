// The window operations on GTK/GDK (X11), each run on the event-loop thread.
#include "platform/shell/web_window.hpp"

#include "platform/gobject_ref.hpp"
#include "platform/shell/bridge_script.hpp"
#include "platform/shell/main_loop.hpp"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
// Xlib defines Status as a macro.
#undef Status

#include <algorithm>
#include <climits>
#include <cmath>

namespace shell {
namespace {

template <typename T>
util::Result<T> on_loop(std::function<util::Result<T>()> fn) {
    return loop::call<T>(std::move(fn));
}

// `loop::call` hands back a value or an error, and a Status has no value, so the outcome travels
// as a `Result<bool>` whose `true` is dropped. The error text of `fn` and that of the call itself
// reach the caller the same way.
util::Status on_loop(std::function<util::Status()> fn) {
    auto r = loop::call<bool>([fn = std::move(fn)]() -> util::Result<bool> {
        auto st = fn();
        if (!st) return util::err(st.error());
        return true;
    });
    if (!r) return util::err(r.error());
    return {};
}

// The product is taken in 64 bits, so it cannot overflow before it is clamped: 1,500,000,000 at
// scale 2 becomes 2,147,483,647 instead of wrapping to a negative number.
std::int32_t to_physical(int logical, int scale) {
    return static_cast<std::int32_t>(std::clamp<long long>(static_cast<long long>(logical) * scale, INT32_MIN, INT32_MAX));
}

// As `to_physical`, but a negative length becomes 0 instead of a huge unsigned number.
std::uint32_t to_physical_size(int logical, int scale) {
    return static_cast<std::uint32_t>(std::clamp<long long>(static_cast<long long>(logical) * scale, 0, UINT32_MAX));
}

// The division drops the remainder, so the way back can differ by some pixels: 101 at scale 2
// gives 50, which `to_physical` turns into 100. A scale below 1 counts as 1, which rules out a
// division by zero.
int to_logical(long long physical, int scale) {
    return static_cast<int>(std::clamp<long long>(physical / std::max(scale, 1), INT32_MIN, INT32_MAX));
}

}  // namespace

// GDK gives the geometry in logical pixels, so the origin and the size are multiplied by the
// monitor's own scale: x 1920 and width 1920 at scale 2 become 3840 and 3840. The model may be
// null, which must not reach a `std::string`; the name is then empty.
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

// A display need not have a primary monitor; the first one then stands in. The result is empty
// without a display or when no monitor is found.
std::optional<Monitor> display_primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    return monitor_record(m);
}

namespace {
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    static_cast<WebWindow*>(data)->web_process_terminated(reason);
}
}  // namespace

WebWindow::WebWindow(const WindowConfig& config, GtkWidget* window, WebKitWebView* view, bool composited)
    : label_(config.label), window_(window), view_(view), composited_(composited) {
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
}

WebWindow::~WebWindow() {
    // The timer's callback holds a bare pointer to this object, so it must not outlive it.
    if (reveal_timer_) g_source_remove(reveal_timer_);
}

// The operations ask this first inside their loop callback, not before it: the window may be
// destroyed between the call and its turn on the loop, and GTK must not be handed a destroyed
// widget.
util::Status WebWindow::live() const {
    if (destroyed) return util::err("window " + label_ + " was destroyed");
    return {};
}

// At least 1, since it serves as a divisor as well as a factor.
int WebWindow::scale() const { return std::max(gtk_widget_get_scale_factor(window_), 1); }

namespace {
// One second, in the microseconds that `g_get_monotonic_time` counts.
constexpr gint64 PENDING_LIMIT_US = 1'000'000;
}

// A move or resize takes effect later, once the X server or window manager has acted on it. Until
// then the getters answer with the values noted here (logical pixels), so that reading right after
// setting gives what was set.
void WebWindow::request(Pending& p, int a, int b) { p = {a, b, g_get_monotonic_time(), true}; }

// Expiry is checked on reading, without a timer. A request that is not met to the pixel, say
// because the window manager chose another size, thus hides the real geometry for one second at
// most.
bool WebWindow::pending(Pending& p) const {
    if (p.set && g_get_monotonic_time() - p.since > PENDING_LIMIT_US) p.set = false;
    return p.set;
}

// Position and size are settled separately, and by an exact match. After a request for 800x600, a
// frame of 800x580 leaves the size pending until a matching frame arrives or the time limit
// passes.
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
        // Presenting also shows a window that is hidden, so this can change what `is_visible`
        // answers.
        gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
        return {};
    });
}

util::Result<bool> WebWindow::is_visible() {
    return on_loop<bool>([this]() -> util::Result<bool> {
        if (auto st = live(); !st) return util::err(st.error());
        // This is GTK's own flag for a window that was shown: a minimized window, or one held back
        // by `hold_until_painted`, still counts as visible.
        return static_cast<bool>(gtk_widget_get_visible(window_));
    });
}

util::Status WebWindow::set_position(Position p) {
    return on_loop([this, p]() -> util::Status {
        if (auto st = live(); !st) return st;
        int s = scale();
        // GTK takes logical pixels. At scale 2 a request for x 301 moves the window to 150, and
        // `outer_position` then answers 300.
        gtk_window_move(GTK_WINDOW(window_), to_logical(p.x, s), to_logical(p.y, s));
        request(pending_position_, to_logical(p.x, s), to_logical(p.y, s));
        return {};
    });
}

util::Status WebWindow::set_size(Size sz) {
    return on_loop([this, sz]() -> util::Status {
        if (auto st = live(); !st) return st;
        // The size goes to GTK as logical pixels, with no division by the scale. GTK wants at
        // least 1, and the upper bound (268,435,455) keeps the cast to `int` from turning
        // negative.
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
        // A pending request comes first, then the origin of the mapped window with its frame. An
        // unmapped window has no place on the screen to ask for, so GTK's own idea of the position
        // is used.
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
        // While a resize is pending, the requested size is the answer, without a window manager's
        // frame. Once it is settled, a mapped window answers with its frame included.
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
            // Unlike the frame extents in `outer_size`, this leaves out the window manager's
            // decorations.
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
        // A window that is not realized has no native window to look up, so the monitor is found
        // from the position GTK holds for it.
        if (gw) {
            m = gdk_display_get_monitor_at_window(display, gw);
        } else {
            int x = 0, y = 0;
            gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
            m = gdk_display_get_monitor_at_point(display, x, y);
        }
        // Finding no monitor is a success with an empty value, not an error.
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
        // No window manager moves a window that it does not stack.
        if (topmost) {
            // The result is dropped: when the button is already up or the pointer cannot be
            // grabbed, no drag starts and the caller still gets success.
            topmost->begin_drag();
            return {};
        }
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // The window manager takes over from here. It is told that button 1 is down at this root
        // position, and it ends the move when that button is released.
        gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
        return {};
    });
}

util::Status WebWindow::set_ignore_cursor_events(bool ignore) {
    // The program only turns the ignoring off, so that the overlay takes mouse input; nothing asks
    // for a window the pointer passes through.
    if (ignore) return util::err("window " + label_ + " cannot let cursor events pass through");
    return on_loop([this]() -> util::Status {
        if (auto st = live(); !st) return st;
        // The input shape belongs to the native window, which exists once the widget is realized;
        // realizing creates it without showing it.
        gtk_widget_realize(window_);
        GdkWindow* gw = gtk_widget_get_window(window_);
        if (!gw) return util::err("window " + label_ + " has no native window");
        // A null region removes the input shape, so the whole window takes the pointer again; an
        // empty region would do the opposite.
        gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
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
        // Channels go from 0..255 to 0..1, so 255 becomes 1.0 and 51 becomes 0.2.
        GdkRGBA rgba{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(view_, &rgba);
        return {};
    });
}

util::Status WebWindow::set_always_on_top(bool on_top) {
    return on_loop([this, on_top]() -> util::Status {
        if (auto st = live(); !st) return st;
        // This is a request to the window manager, so it has no hold on a window that the manager
        // does not stack; `topmost` keeps such a window up.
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

// Empty when the window is destroyed, not yet realized, or not an X11 window (GDK may run on
// another backend); the reason is dropped. The type is checked before the XID is asked for, since
// that call is valid for X11 windows alone.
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

// Unlike `set_size`, this takes the size in physical pixels too: a width of 801 at scale 2 becomes
// 400, and never less than 1. Move and resize come before the show so that a hidden window appears
// with its new frame. The raise comes last, because a window that was never shown has no native
// window before that.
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

// The handler is copied under the lock and run outside it, so it may call `on_event` itself
// without a deadlock. A handler replaced in the meantime can therefore still finish a call already
// under way.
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

namespace {
// Stream events a page may leave untaken before the backlog is thinned: bursts below it reach the
// page event by event.
constexpr std::size_t STREAM_BACKLOG_LIMIT = 300;
// Stream events remembered for a page loaded anew before the memory of them is thinned.
constexpr std::size_t STREAM_MEMORY_LIMIT = 64;
// A page whose web process is lost this often within LOSS_WINDOW_US is not loaded again.
constexpr std::size_t LOSS_LIMIT = 3;
constexpr gint64 LOSS_WINDOW_US = 60'000'000;

// What a script sent to the page carries until it reports back. The weak pointer lets the window
// go in the meantime, and the number tells `batch_done` which batch ended. The window must be
// owned by a `shared_ptr`: otherwise the weak pointer is empty, no batch is ever reported done and
// the queue stops after the first.
struct BatchRef {
    std::weak_ptr<WebWindow> window;
    std::uint64_t batch;
};

void on_batch_done(GObject* view, GAsyncResult* result, gpointer data) {
    // Takes back the object that `flush` allocated, so it is freed on each path. The script's
    // error is not asked for: a batch that throws counts as done too, and the queue goes on.
    std::unique_ptr<BatchRef> ref(static_cast<BatchRef*>(data));
    // The script's value is not used: the holder drops it.
    (void)platform::GObjectRef<JSCValue>(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
    if (auto window = ref->window.lock()) window->batch_done(ref->batch);
}

// Applies keep flags to the entries of `items` that `is_stream` picks, in order.
template <typename Container, typename Pick>
void keep_flagged(Container& items, const std::vector<bool>& keep, Pick is_stream) {
    // `n` counts the picked entries alone, and an entry without a flag stays. With the queue S1,
    // script, S2, S3 and the flags {true, false}, S1 stays, the script stays without using up a
    // flag, S2 goes, and S3 stays.
    std::size_t n = 0;
    Container kept;
    for (auto& item : items) {
        if (is_stream(item) && n < keep.size() && !keep[n++]) continue;
        kept.push_back(std::move(item));
    }
    items = std::move(kept);
}
}  // namespace

// For scripts that must not be lost: they stay in the queue until a page has loaded, and thinning
// passes over them.
void WebWindow::dispatch_script(std::string script) {
    if (destroyed || abandoned_) return;
    pending_.push_back({std::move(script), std::nullopt});
    flush();
}

void WebWindow::dispatch_event(std::string_view event, const nlohmann::json& payload, const std::string& script) {
    if (destroyed || abandoned_) return;
    const bool stream = in_stream(event);
    // Remembered before the check for a listener, so that a page that starts to listen later still
    // gets the event from `listen`.
    if (stream) remember(event, payload);
    // Before the page has loaded nobody can tell what it will listen to, so the event is queued; a
    // loaded page that does not listen gets nothing.
    if (loaded_ && !listens(event)) return;
    if (!stream) return dispatch_script(script);
    pending_.push_back({script, StreamEvent{std::string(event), payload}});
    if (++pending_stream_ >= STREAM_BACKLOG_LIMIT) thin_pending();
    flush();
}

// The pointers are kept, not what they point to, so both objects must outlive their use here.
// Without `events` no event counts as part of the stream.
void WebWindow::set_event_stream(const std::vector<std::string>* events, const StreamThinner* thin) {
    stream_events_ = events;
    thin_ = thin;
}

void WebWindow::set_log(std::function<void(std::string_view)> log) { log_ = std::move(log); }

bool WebWindow::in_stream(std::string_view event) const {
    return stream_events_ && std::find(stream_events_->begin(), stream_events_->end(), event) != stream_events_->end();
}

void WebWindow::thin_pending() {
    if (!thin_ || !*thin_) return;
    // The thinner sees the stream events alone, oldest first, and answers with one flag for each.
    // The pointers lead into `pending_` and are dead once `keep_flagged` has rebuilt it.
    std::vector<const StreamEvent*> events;
    for (const Queued& q : pending_)
        if (q.stream) events.push_back(&*q.stream);
    const std::vector<bool> keep = (*thin_)(events);
    keep_flagged(pending_, keep, [](const Queued& q) { return q.stream.has_value(); });
    pending_stream_ = 0;
    for (const Queued& q : pending_) pending_stream_ += q.stream ? 1 : 0;
}

void WebWindow::remember(std::string_view event, const nlohmann::json& payload) {
    stream_so_far_.push_back({std::string(event), payload});
    // The next thinning waits until the memory has doubled since the last one, so its cost stays
    // small for each event even when little can be dropped. If 100 events were kept, it runs again
    // at 200; if 20 were kept, at 64.
    if (stream_so_far_.size() < std::max(STREAM_MEMORY_LIMIT, 2 * stream_kept_) || !thin_ || !*thin_) return;
    std::vector<const StreamEvent*> events;
    for (const StreamEvent& e : stream_so_far_) events.push_back(&e);
    const std::vector<bool> keep = (*thin_)(events);
    keep_flagged(stream_so_far_, keep, [](const StreamEvent&) { return true; });
    stream_kept_ = stream_so_far_.size();
}

void WebWindow::flush() {
    // One batch is under way at a time. What arrives meanwhile gathers in `pending_` and leaves as
    // the next batch, which keeps the order and gives thinning something to work on when the page
    // is slow.
    if (destroyed || !loaded_ || in_flight_ || pending_.empty()) return;
    std::string script;
    for (Queued& q : pending_) {
        // The separator keeps the end of one script from running into the start of the next.
        if (!script.empty()) script += ";\n";
        script += q.script;
    }
    // The queue is emptied before the page confirms, so a batch lost with its web process is not
    // sent again. Its stream events come back through `listen`, from `stream_so_far_`.
    pending_.clear();
    pending_stream_ = 0;
    in_flight_ = true;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, on_batch_done, new BatchRef{weak_from_this(), batch_});
}

void WebWindow::batch_done(std::uint64_t batch) {
    // A report for a batch of an earlier page. Taking it would clear `in_flight_` while a batch of
    // the present page still runs, and two would then overlap.
    if (batch != batch_) return;
    in_flight_ = false;
    flush();
}

// Once the page listens to every event of the stream, it gets the remembered stream from the
// start, once per page load. Waiting for the last of them keeps the replay from reaching a page
// that would miss some of its events.
void WebWindow::listen(std::string event) {
    listened_.insert(std::move(event));
    if (stream_given_ || !stream_events_ || stream_events_->empty()) return;
    for (const std::string& e : *stream_events_)
        if (!listens(e)) return;
    stream_given_ = true;
    // What is still queued of the stream is part of what it gets back.
    std::erase_if(pending_, [](const Queued& q) { return q.stream.has_value(); });
    pending_stream_ = 0;
    for (const StreamEvent& e : stream_so_far_) {
        pending_.push_back({event_script(e.event, e.payload), e});
        ++pending_stream_;
    }
    // The remembered stream may itself exceed the backlog limit, so it is thinned like any other
    // backlog before it is sent.
    if (pending_stream_ >= STREAM_BACKLOG_LIMIT) thin_pending();
    flush();
}

// `stream_given_` stays set: a page that listens again without a new load does not get the stream
// a second time.
void WebWindow::unlisten(std::string_view event) {
    if (auto it = listened_.find(event); it != listened_.end()) listened_.erase(it);
}

bool WebWindow::listens(std::string_view event) const { return listened_.contains(event); }

namespace {
// A page that has loaded but never reports a painted frame is shown all the same after this long.
constexpr guint REVEAL_LIMIT_MS = 10000;

gboolean reveal_after_limit(gpointer data) {
    auto* window = static_cast<WebWindow*>(data);
    // This call has already removed the timer and cleared its id; the return value below agrees
    // with that.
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
    // Zero rectangles make an empty shape: the window can be mapped and its page can paint while
    // nothing of it is seen. `page_painted` gives it its real shape.
    XShapeCombineRectangles(xd, GDK_WINDOW_XID(gw), ShapeBounding, 0, 0, nullptr, 0, ShapeSet, YXBanded);
    XFlush(xd);
    held_ = true;
    // A new hold starts without a time limit; one left from an earlier hold would reveal the
    // window too soon.
    if (reveal_timer_) g_source_remove(reveal_timer_);
    reveal_timer_ = 0;
}

void WebWindow::page_painted() {
    if (reveal_timer_) g_source_remove(reveal_timer_);
    reveal_timer_ = 0;
    if (!held_ || destroyed) return;
    // Must be cleared before `apply_shape`, which does nothing while the window is held.
    held_ = false;
    if (topmost) topmost->restate_opacity();
    apply_shape();
}

void WebWindow::set_composited(bool composited) {
    if (destroyed || composited == composited_) return;
    composited_ = composited;
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
    std::string script = bridge_script(label_, composited);
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    // The script is replaced for pages loaded from now on. This drops every user script of the
    // manager, so any script added to it besides the bridge would be lost here.
    webkit_user_content_manager_remove_all_scripts(manager);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
    // The page already loaded does not run the new start script, so it is told directly; if a page
    // is still loading, this waits in the queue.
    dispatch_script(composited_script(composited));
    apply_shape();
}

void WebWindow::set_painted_region(std::vector<RoundedRect> region) {
    if (destroyed) return;
    // Kept even while composited, when it has no effect on the shape, so that it is at hand when
    // `set_composited` turns compositing off.
    painted_region_ = std::move(region);
    if (!composited_) apply_shape();
}

void WebWindow::apply_shape() {
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (held_ || destroyed || !gw) return;
    Display* xd = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
    if (topmost) topmost->set_cut(!composited_ && painted_region_);
    // No mask gives back the full rectangle. A region that is set but yields no rectangles does
    // the opposite and hides the whole window.
    if (composited_ || !painted_region_) {
        XShapeCombineMask(xd, GDK_WINDOW_XID(gw), ShapeBounding, 0, 0, None, ShapeSet);
    } else {
        std::vector<XRectangle> rects;
        for (const ShapeRect& r : shape_rects(*painted_region_, scale())) {
            // X rectangles are 16 bits wide; a window is never larger.
            auto clip = [](int v, int lo, int hi) { return std::clamp(v, lo, hi); };
            // Clamping comes before the narrowing casts, which would wrap: an x of 40000 becomes
            // 32767 instead of -25536.
            rects.push_back({static_cast<short>(clip(r.x, SHRT_MIN, SHRT_MAX)), static_cast<short>(clip(r.y, SHRT_MIN, SHRT_MAX)),
                             static_cast<unsigned short>(clip(r.width, 0, USHRT_MAX)),
                             static_cast<unsigned short>(clip(r.height, 0, USHRT_MAX))});
        }
        // `Unsorted` promises nothing about the order of the rectangles; a stricter ordering that
        // they did not meet could make the server refuse the request.
        XShapeCombineRectangles(xd, GDK_WINDOW_XID(gw), ShapeBounding, 0, 0, rects.data(), static_cast<int>(rects.size()),
                                ShapeSet, Unsorted);
    }
    // These requests bypass GDK, so they are pushed out at once instead of waiting in Xlib's
    // buffer.
    XFlush(xd);
}

// The limit runs from when the window is held, loaded and mapped together. A call that comes
// before the window is mapped arms nothing, so another is needed after mapping. A running timer is
// left alone, so repeated calls do not extend the wait.
void WebWindow::arm_reveal_limit() {
    if (held_ && loaded_ && !reveal_timer_ && gtk_widget_get_mapped(window_))
        reveal_timer_ = g_timeout_add(REVEAL_LIMIT_MS, reveal_after_limit, this);
}

// The new page has no listeners yet and must be given the stream anew. `pending_` is kept, so what
// was queued for the old page goes to the new one.
void WebWindow::page_load_started() {
    loaded_ = false;
    listened_.clear();
    stream_given_ = false;
    // A batch sent to the page that goes never reports back.
    in_flight_ = false;
    ++batch_;
}

void WebWindow::page_load_finished() {
    // Set first, since both calls below do nothing while it is false.
    loaded_ = true;
    arm_reveal_limit();
    flush();
}

void WebWindow::web_process_terminated(WebKitWebProcessTerminationReason reason) {
    if (destroyed) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                             : "was terminated";
    const gint64 now = g_get_monotonic_time();
    // The new loss has age 0, so the loop below stops at it at the latest and the list is not
    // empty. Losses at 0, 30 and 55 s count as three and end the reloading; with losses at 0, 30
    // and 70 s the first has expired, and the page is loaded again.
    losses_.push_back(now);
    while (now - losses_.front() > LOSS_WINDOW_US) losses_.pop_front();
    // Reset here without waiting for the next load to start, so that `flush` sends nothing to the
    // lost process. The new batch number discards a late report from it.
    loaded_ = false;
    listened_.clear();
    stream_given_ = false;
    in_flight_ = false;
    ++batch_;
    std::string record = "web process of window " + label_ + " " + why;
    if (losses_.size() >= LOSS_LIMIT) {
        record += " (" + std::to_string(losses_.size()) + " times within a minute); its page is not loaded again";
        // From here on `dispatch_script` and `dispatch_event` return at once; otherwise the queue
        // would grow for a page that no longer comes.
        abandoned_ = true;
        pending_.clear();
        pending_stream_ = 0;
    } else {
        record += "; loading its page again";
        // What is still queued stays and goes out when the reloaded page has finished loading.
        webkit_web_view_reload(view_);
    }
    if (log_) log_(record);
}

}  // namespace shell
