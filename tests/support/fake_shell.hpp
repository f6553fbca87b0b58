// A shell without a desktop for unit tests: records emitted events, holds fake windows and
// monitors, and runs timers on a fake clock that the test advances.
#pragma once

#include "platform/shell.hpp"

#include <map>
#include <mutex>
#include <set>

namespace fake {

struct Emitted {
    std::string event;
    nlohmann::json payload;
};

// A window whose state is plain data. Operations named in `failing` fail with "<op> failed".
class FakeWindow : public shell::Window {
public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}

    std::string label() const override { return label_; }
    util::Status show() override;
    util::Status hide() override;
    util::Status unminimize() override;
    util::Status set_focus() override;
    util::Result<bool> is_visible() override;
    util::Status set_position(shell::Position physical) override;
    util::Status set_size(shell::Size logical) override;
    util::Result<shell::Position> outer_position() override;
    util::Result<shell::Size> outer_size() override;
    util::Result<shell::Size> inner_size() override;
    util::Result<double> scale_factor() override;
    util::Result<std::optional<shell::Monitor>> current_monitor() override;
    util::Status start_dragging() override;
    util::Status set_ignore_cursor_events(bool ignore) override;
    util::Status set_background_color(shell::Rgba colour) override;
    util::Status set_webview_background_color(shell::Rgba colour) override;
    util::Status set_always_on_top(bool on_top) override;
    util::Status set_title(const std::string& title) override;
    util::Result<std::string> title() override;
    std::optional<std::uint64_t> native_handle() override;
    util::Status set_native_frame_topmost(shell::Position physical, shell::Size size) override;
    void on_event(std::function<void(shell::WindowEvent&)> handler) override;

    // Delivers an event to the installed handler as the desktop would; true when a close
    // request was prevented.
    bool deliver(shell::WindowEvent::Kind kind);

    // State, read and set by tests. Guarded by mu.
    std::mutex mu;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool always_on_top = false;
    bool ignore_cursor = true;
    bool dragging_started = false;
    shell::Position position;       // physical
    shell::Size size{1000, 120};    // physical (logical size x scale)
    double scale = 1.0;
    std::optional<shell::Monitor> monitor;
    std::optional<std::uint64_t> handle = 0x42;
    std::optional<shell::Rgba> background, webview_background;
    std::string window_title;
    std::optional<std::pair<shell::Position, shell::Size>> native_frame;
    std::set<std::string> failing;
    std::vector<std::string> calls;  // operation names in call order

private:
    util::Status op(const char* name);
    std::string label_;
    std::function<void(shell::WindowEvent&)> handler_;
};

class FakeShell : public shell::Shell {
public:
    void emit(std::string_view event, const nlohmann::json& payload) override;
    std::shared_ptr<shell::Window> window(std::string_view label) override;
    util::Result<std::vector<shell::Monitor>> monitors() override;
    util::Result<std::optional<shell::Monitor>> primary_monitor() override;
    std::chrono::steady_clock::time_point now() override;
    void spawn_after(std::chrono::nanoseconds delay, std::function<void()> task) override;
    bool thread_after(std::chrono::nanoseconds delay, std::function<void()> task) override;
    void exit(int code) override;

    // Adds (or replaces) a window and returns it; remove_window takes it away again.
    std::shared_ptr<FakeWindow> add_window(const std::string& label);
    void remove_window(const std::string& label);

    // Moves the fake clock forward, running every timer that falls due, in time order, on the
    // calling thread (a timer armed while advancing runs too when it falls due).
    void advance(std::chrono::nanoseconds by);
    size_t pending_timers();

    std::vector<Emitted> events();                    // every emit, in order
    std::vector<Emitted> events(std::string_view name);
    void clear_events();

    // Monitors and failure switches, set by tests before use.
    std::vector<shell::Monitor> monitor_list;
    std::optional<size_t> primary_index = 0;
    bool monitors_fail = false;
    bool primary_fails = false;
    bool threads_fail = false;
    std::optional<int> exit_code;

private:
    struct Timer {
        std::chrono::steady_clock::time_point due;
        unsigned long seq;
        std::function<void()> task;
    };
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<FakeWindow>, std::less<>> windows_;
    std::vector<Emitted> events_;
    std::vector<Timer> timers_;
    unsigned long seq_ = 0;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

// A monitor record for tests.
shell::Monitor monitor(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, double scale,
                       std::string name = "fake");

}  // namespace fake
