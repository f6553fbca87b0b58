// The desktop shell as the subsystems see it: events to the pages, windows by label, monitors,
// timers, and the command bridge. The GTK/WebKit implementation lives in platform/shell/; tests
// use the fake in tests/support/.
#pragma once

#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// A monitor as the desktop reports it: physical position (virtual-desktop coordinates) and size,
// and its scale factor.
struct Monitor {
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1.0;
};

struct Position {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Position&) const = default;
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

// A window event delivered to the handler installed with Window::on_event. For CloseRequested the
// handler may call prevent_close(); the window is then left as it is.
struct WindowEvent {
    enum class Kind { Moved, Resized, CloseRequested };
    Kind kind;
    void prevent_close() { close_prevented = true; }
    bool close_prevented = false;
};

// One native window with its web view. Every operation may be called from any thread; the shell
// runs it on the event-loop thread. Failures come back as error texts.
class Window {
public:
    virtual ~Window() = default;

    virtual std::string label() const = 0;

    virtual util::Status show() = 0;
    virtual util::Status hide() = 0;
    virtual util::Status unminimize() = 0;
    virtual util::Status set_focus() = 0;
    virtual util::Result<bool> is_visible() = 0;

    // Position in physical pixels, size in logical pixels.
    virtual util::Status set_position(Position physical) = 0;
    virtual util::Status set_size(Size logical) = 0;
    // Physical values.
    virtual util::Result<Position> outer_position() = 0;
    virtual util::Result<Size> outer_size() = 0;
    virtual util::Result<Size> inner_size() = 0;
    virtual util::Result<double> scale_factor() = 0;
    // The monitor that holds the window; none when it is on no monitor.
    virtual util::Result<std::optional<Monitor>> current_monitor() = 0;

    virtual util::Status start_dragging() = 0;
    // Only false (the window takes mouse input) is asked for; the desktop's window refuses true.
    virtual util::Status set_ignore_cursor_events(bool ignore) = 0;
    virtual util::Status set_background_color(Rgba colour) = 0;
    virtual util::Status set_webview_background_color(Rgba colour) = 0;
    virtual util::Status set_always_on_top(bool on_top) = 0;
    virtual util::Status set_title(const std::string& title) = 0;
    virtual util::Result<std::string> title() = 0;

    // The native window id (the X11 window), when the window has one.
    virtual std::optional<std::uint64_t> native_handle() = 0;
    // Applies position and size again in physical pixels through the native window, puts it above
    // all others and shows it.
    virtual util::Status set_native_frame_topmost(Position physical, Size physical_size) = 0;

    // Installs the handler for move, resize and close-request events (one handler per window;
    // a new one replaces the old). It runs on the event-loop thread.
    virtual void on_event(std::function<void(WindowEvent&)> handler) = 0;
};

// A command's answer: a JSON value (objects keep the order the body built them in) or an error
// text. Called exactly once, from any thread.
using Reply = std::function<void(util::Result<nlohmann::ordered_json>)>;

// One call of a command from a page.
struct Invocation {
    std::string name;
    nlohmann::json args = nlohmann::json::object();
    std::string window_label;
    std::shared_ptr<Window> window;  // the calling window; null when the caller has none
    Reply reply;
};

// Handles a program command; returns false when no command has the name (the shell then rejects
// the call with "Command {name} not found").
using CommandHandler = std::function<bool(Invocation&)>;

// One event of a stream of events that a page draws as one state (see Desktop::set_event_stream).
struct StreamEvent {
    std::string event;
    nlohmann::json payload;
};
// Which events of such a stretch, oldest first, the page's picture still depends on: a flag per
// event, true to keep it.
using StreamThinner = std::function<std::vector<bool>(const std::vector<const StreamEvent*>& events)>;

// Work that runs on after the call that started it (the backend link, a session heal, a deferred
// save) keeps a share of the shell through shared_from_this, and a subtitle's hide timer a weak
// one, so a shell that such work is started on is owned by a shared pointer: the entry point holds
// its desktop so, a test its fake.
class Shell : public std::enable_shared_from_this<Shell> {
public:
    virtual ~Shell() = default;

    // Emits a named event with its payload to every page, once. May be called from any thread.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;

    // The window with that label, or null.
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;

    // All monitors in the desktop's order, and the primary one (none when there is none).
    virtual util::Result<std::vector<Monitor>> monitors() = 0;
    virtual util::Result<std::optional<Monitor>> primary_monitor() = 0;

    // The monotonic clock the program's timers use.
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Runs `task` once after `delay` on the asynchronous runtime; never cancelled.
    virtual void spawn_after(std::chrono::nanoseconds delay, std::function<void()> task) = 0;
    // Runs `task` on a detached plain thread after it slept `delay`. False when no thread could
    // be started (the task then never runs).
    virtual bool thread_after(std::chrono::nanoseconds delay, std::function<void()> task) = 0;

    // Ends the process through the program's exit clean-up (see set_exit_handler) with `code`.
    virtual void exit(int code) = 0;
};

}  // namespace shell
