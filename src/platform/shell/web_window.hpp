// One GTK window with its WebKit web view: the shell::Window operations (run on the event-loop
// thread), the page's load state with the queue of events that wait for it, and window events.
#pragma once

#include "platform/shell.hpp"
#include "platform/shell/desktop.hpp"
#include "platform/shell/shape.hpp"
#include "platform/shell/topmost.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace shell {

class WebWindow : public Window, public std::enable_shared_from_this<WebWindow> {
public:
    // The GTK window holds the view; both live until the window is destroyed.
    WebWindow(const WindowConfig& config, GtkWidget* window, WebKitWebView* view, bool composited);
    ~WebWindow() override;

    std::string label() const override { return label_; }
    util::Status show() override;
    util::Status hide() override;
    util::Status unminimize() override;
    util::Status set_focus() override;
    util::Result<bool> is_visible() override;
    util::Status set_position(Position physical) override;
    util::Status set_size(Size logical) override;
    util::Result<Position> outer_position() override;
    util::Result<Size> outer_size() override;
    util::Result<Size> inner_size() override;
    util::Result<double> scale_factor() override;
    util::Result<std::optional<Monitor>> current_monitor() override;
    util::Status start_dragging() override;
    util::Status set_ignore_cursor_events(bool ignore) override;
    util::Status set_background_color(Rgba colour) override;
    util::Status set_webview_background_color(Rgba colour) override;
    util::Status set_always_on_top(bool on_top) override;
    util::Status set_title(const std::string& title) override;
    util::Result<std::string> title() override;
    std::optional<std::uint64_t> native_handle() override;
    util::Status set_native_frame_topmost(Position physical, Size physical_size) override;
    void on_event(std::function<void(WindowEvent&)> handler) override;

    // Event-loop thread only.
    WebKitWebView* view() const { return view_; }
    GtkWidget* widget() const { return window_; }
    // Runs the event script once the page has finished loading and has taken the scripts before
    // it: one batch of scripts runs at a time, the next when it has run.
    void dispatch_script(std::string script);
    // The same for an event emitted to every page, except that a loaded page gets it only when it
    // listens to it. Events queued while a page loads reach it all: it registers as it starts.
    void dispatch_event(std::string_view event, const nlohmann::json& payload, const std::string& script);
    // The events of the stream (see Desktop::set_event_stream); set before the loop runs.
    void set_event_stream(const std::vector<std::string>* events, const StreamThinner* thin);
    // Where the window's own records go.
    void set_log(std::function<void(std::string_view)> log);
    // The events the current page listens to; forgotten when another page starts loading. A page
    // that comes to listen to every event of the stream gets the stream so far.
    void listen(std::string event);
    void unlisten(std::string_view event);
    bool listens(std::string_view event) const;
    void page_load_started();
    void page_load_finished();
    // A batch of scripts has run (or its page went); the next one may go.
    void batch_done(std::uint64_t batch);
    // The page's web process ended: logged; the page is loaded again, unless it was lost three
    // times within a minute.
    void web_process_terminated(WebKitWebProcessTerminationReason reason);
    // A window is never shown before its page has first painted: until the page reports a painted
    // frame (or the limit passes) a mapped window keeps an empty shape, so nothing of it is on
    // screen, while the page, which counts as visible, paints. Later shows are not held: the page
    // has content to draw by then.
    void hold_until_painted();
    void page_painted();
    // Starts the limit once the window is mapped and its page has loaded.
    void arm_reveal_limit();
    // Whether the screen composites windows: the page is told (now, and at its next load). On a
    // screen without compositing a transparent window is not see-through; while its page reports
    // what it paints, the window's shape is cut to that, else it keeps its whole area.
    void set_composited(bool composited);
    void set_painted_region(std::vector<RoundedRect> region);
    // Delivers a window event to the handler; true when a close request was prevented.
    bool deliver(WindowEvent::Kind kind);
    // The last size and position seen in a configure event (to tell moves from resizes).
    GdkRectangle last_frame{-1, -1, -1, -1};
    // A configure event arrived: a requested position or size it shows is no longer pending.
    void configured(const GdkRectangle& frame);
    Rgba background{};
    std::atomic<bool> destroyed{false};
    // Set for a window that stays over full-screen windows; it goes before the widget does.
    std::unique_ptr<Topmost> topmost;

private:
    util::Status live() const;
    int scale() const;
    // The desktop applies moves and resizes later; until a configure event shows them (or a
    // short while passed), the requested values are what the window reports.
    struct Pending {
        int a = 0, b = 0;
        gint64 since = 0;
        bool set = false;
    };
    void request(Pending& p, int a, int b);
    bool pending(Pending& p) const;
    Pending pending_position_, pending_size_;

    std::string label_;
    GtkWidget* window_;
    WebKitWebView* view_;
    // The window's bounding shape from the hold, the compositing and the painted region.
    void apply_shape();

    // Scripts wait in `pending_` until the page has loaded and the batch before them has run;
    // stream events among them keep their payload for thinning. `batch_` tells a finished batch
    // of this page from one of a page that went.
    struct Queued {
        std::string script;
        std::optional<StreamEvent> stream;
    };
    void flush();
    bool in_stream(std::string_view event) const;
    void thin_pending();
    void remember(std::string_view event, const nlohmann::json& payload);

    bool loaded_ = false;
    bool in_flight_ = false;
    std::uint64_t batch_ = 0;
    std::size_t pending_stream_ = 0;
    const std::vector<std::string>* stream_events_ = nullptr;
    const StreamThinner* thin_ = nullptr;
    // The stream so far (thinned now and then), given back to a page loaded anew.
    std::vector<StreamEvent> stream_so_far_;
    std::size_t stream_kept_ = 0;
    bool stream_given_ = false;
    // Its web process was lost too often: the window stays as it is, and takes no more scripts.
    bool abandoned_ = false;
    // When the page's web process was lost, newest last, within the last minute.
    std::deque<gint64> losses_;
    std::function<void(std::string_view)> log_;
    bool held_ = false;
    bool composited_ = true;
    std::optional<std::vector<RoundedRect>> painted_region_;
    guint reveal_timer_ = 0;
    std::deque<Queued> pending_;
    std::set<std::string, std::less<>> listened_;
    std::mutex handler_mu_;
    std::function<void(WindowEvent&)> handler_;
};

// Monitor records of the display (physical values), event-loop thread only.
std::vector<Monitor> display_monitors();
std::optional<Monitor> display_primary_monitor();
Monitor monitor_record(GdkMonitor* monitor);

}  // namespace shell
