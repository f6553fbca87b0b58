// The fake shell's windows, monitors, event log and fake clock.
#include "support/fake_shell.hpp"

#include <algorithm>
#include <cmath>

namespace fake {

// Stands in for the desktop with plain data that a test sets up and inspects. Calls on a window
// are logged, may be made to fail by name, and otherwise change or return its fields. Events
// travel the other way, from the test through deliver() to the installed handler. The shell keeps
// windows, emitted events and timers under its own mutex, and time moves only when a test calls
// advance(). Handlers and timer tasks run with no lock of these classes held, so they can call
// back into the fakes.
shell::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale,
                       std::string name) {
    return shell::Monitor{std::move(name), x, y, w, h, scale};
}

// The caller must hold mu. The name is logged before the failure check, so `calls` shows failed
// attempts too.
util::Status FakeWindow::op(const char* name) {
    calls.emplace_back(name);
    if (failing.count(name)) return util::err(std::string(name) + " failed");
    return {};
}

// Must come first in a method: the lock it declares is held until the method returns, and a
// scripted failure returns before any state changes.
#define FAKE_OP(name)                        \
    std::lock_guard lock(mu);                \
    if (auto st = op(name); !st) return util::err(st.error())

util::Status FakeWindow::show() {
    FAKE_OP("show");
    visible = true;
    return {};
}
util::Status FakeWindow::hide() {
    FAKE_OP("hide");
    visible = false;
    return {};
}
util::Status FakeWindow::unminimize() {
    FAKE_OP("unminimize");
    minimized = false;
    return {};
}
util::Status FakeWindow::set_focus() {
    FAKE_OP("set_focus");
    focused = true;
    return {};
}
util::Result<bool> FakeWindow::is_visible() {
    FAKE_OP("is_visible");
    return visible;
}
util::Status FakeWindow::set_position(shell::Position physical) {
    FAKE_OP("set_position");
    position = physical;
    return {};
}
util::Status FakeWindow::set_size(shell::Size logical) {
    FAKE_OP("set_size");
    size = {static_cast<std::uint32_t>(std::llround(logical.width * scale)),
            static_cast<std::uint32_t>(std::llround(logical.height * scale))};
    return {};
}
util::Result<shell::Position> FakeWindow::outer_position() {
    FAKE_OP("outer_position");
    return position;
}
util::Result<shell::Size> FakeWindow::outer_size() {
    FAKE_OP("outer_size");
    return size;
}
// Gives the same value as outer_size(), since the fake window has no frame or title bar.
util::Result<shell::Size> FakeWindow::inner_size() {
    FAKE_OP("inner_size");
    return size;
}
util::Result<double> FakeWindow::scale_factor() {
    FAKE_OP("scale_factor");
    return scale;
}
// Returns what the test put in `monitor`; moving the window doesn't change it.
util::Result<std::optional<shell::Monitor>> FakeWindow::current_monitor() {
    FAKE_OP("current_monitor");
    return monitor;
}
util::Status FakeWindow::start_dragging() {
    FAKE_OP("start_dragging");
    dragging_started = true;
    return {};
}
util::Status FakeWindow::set_ignore_cursor_events(bool ignore) {
    FAKE_OP("set_ignore_cursor_events");
    ignore_cursor = ignore;
    return {};
}
util::Status FakeWindow::set_background_color(shell::Rgba colour) {
    FAKE_OP("set_background_color");
    background = colour;
    return {};
}
util::Status FakeWindow::set_webview_background_color(shell::Rgba colour) {
    FAKE_OP("set_webview_background_color");
    webview_background = colour;
    return {};
}
util::Status FakeWindow::set_always_on_top(bool on_top) {
    FAKE_OP("set_always_on_top");
    always_on_top = on_top;
    return {};
}
util::Status FakeWindow::set_title(const std::string& t) {
    FAKE_OP("set_title");
    window_title = t;
    return {};
}
util::Result<std::string> FakeWindow::title() {
    FAKE_OP("title");
    return window_title;
}
// Logged like the others but not subject to `failing`, as an optional carries no error. A test
// clears `handle` to imitate a window without one.
std::optional<std::uint64_t> FakeWindow::native_handle() {
    std::lock_guard lock(mu);
    calls.emplace_back("native_handle");
    return handle;
}
// Takes a physical size, unlike set_size(), so no scale is applied. It also shows the window, but
// leaves `always_on_top` as it was.
util::Status FakeWindow::set_native_frame_topmost(shell::Position physical, shell::Size sz) {
    FAKE_OP("set_native_frame_topmost");
    native_frame = {physical, sz};
    position = physical;
    size = sz;
    visible = true;
    return {};
}
#undef FAKE_OP

void FakeWindow::on_event(std::function<void(shell::WindowEvent&)> handler) {
    std::lock_guard lock(mu);
    handler_ = std::move(handler);
}

// The handler is copied and called without mu, because one that calls hide() or another operation
// on this window would otherwise deadlock.
bool FakeWindow::deliver(shell::WindowEvent::Kind kind) {
    std::function<void(shell::WindowEvent&)> handler;
    {
        std::lock_guard lock(mu);
        handler = handler_;
    }
    shell::WindowEvent ev{kind};
    if (handler) handler(ev);
    return ev.close_prevented;
}

void FakeShell::emit(std::string_view event, const nlohmann::json& payload) {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), payload});
}

// An unknown label gives a null pointer. The caller shares ownership, so a window it holds
// outlives remove_window().
std::shared_ptr<shell::Window> FakeShell::window(std::string_view label) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
}

util::Result<std::vector<shell::Monitor>> FakeShell::monitors() {
    if (monitors_fail) return util::err("monitors failed");
    return monitor_list;
}

// A missing or out-of-range index is a success with no monitor, which is different from the error
// given when primary_fails is set.
util::Result<std::optional<shell::Monitor>> FakeShell::primary_monitor() {
    if (primary_fails) return util::err("primary monitor failed");
    if (!primary_index || *primary_index >= monitor_list.size()) return std::optional<shell::Monitor>{};
    return std::optional<shell::Monitor>{monitor_list[*primary_index]};
}

std::chrono::steady_clock::time_point FakeShell::now() {
    std::lock_guard lock(mu_);
    return now_;
}

// Only queues the task: even with a zero delay it waits for the next advance(). The sequence
// number keeps timers due at the same moment in the order they were armed.
void FakeShell::spawn_after(std::chrono::nanoseconds delay, std::function<void()> task) {
    std::lock_guard lock(mu_);
    timers_.push_back({now_ + delay, seq_++, std::move(task)});
}

// No thread is started; the task joins the other timers and runs inside advance(). On false it is
// dropped.
bool FakeShell::thread_after(std::chrono::nanoseconds delay, std::function<void()> task) {
    if (threads_fail) return false;
    spawn_after(delay, std::move(task));
    return true;
}

// Records the code and returns, so the test process goes on and can check it.
void FakeShell::exit(int code) { exit_code = code; }

std::shared_ptr<FakeWindow> FakeShell::add_window(const std::string& label) {
    auto w = std::make_shared<FakeWindow>(label);
    std::lock_guard lock(mu_);
    windows_[label] = w;
    return w;
}

void FakeShell::remove_window(const std::string& label) {
    std::lock_guard lock(mu_);
    windows_.erase(label);
}

// The end is fixed at the start, and the earliest timer is looked up afresh each round. When
// advancing 20 ms, a task run at 10 ms that arms a 5 ms timer sees it run at 15 ms; a 15 ms timer,
// due at 25 ms, stays pending. A task that keeps rearming itself with no delay never lets this
// return.
void FakeShell::advance(std::chrono::nanoseconds by) {
    std::chrono::steady_clock::time_point end;
    {
        std::lock_guard lock(mu_);
        end = now_ + by;
    }
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mu_);
            auto it = std::min_element(timers_.begin(), timers_.end(), [](const Timer& a, const Timer& b) {
                return a.due != b.due ? a.due < b.due : a.seq < b.seq;
            });
            if (it == timers_.end() || it->due > end) {
                now_ = end;
                return;
            }
            // The clock stands at the timer's due time while its task runs; max keeps it from
            // going back for a timer already overdue.
            now_ = std::max(now_, it->due);
            // The task is taken out and its entry erased before it runs, since it may add timers
            // and so invalidate the iterator.
            task = std::move(it->task);
            timers_.erase(it);
        }
        task();
    }
}

size_t FakeShell::pending_timers() {
    std::lock_guard lock(mu_);
    return timers_.size();
}

std::vector<Emitted> FakeShell::events() {
    std::lock_guard lock(mu_);
    return events_;
}

// Returns copies in emit order, so the result is unaffected by later emits or clear_events().
std::vector<Emitted> FakeShell::events(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<Emitted> out;
    for (const auto& e : events_)
        if (e.event == name) out.push_back(e);
    return out;
}

void FakeShell::clear_events() {
    std::lock_guard lock(mu_);
    events_.clear();
}

}  // namespace fake
