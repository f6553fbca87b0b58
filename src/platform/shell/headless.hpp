// A shell without windows or pages, for running commands from the command line: events go
// nowhere, no window exists, timers run on the runtime.
#pragma once

#include "platform/shell.hpp"

namespace shell {

// Runs the task on the runtime after the delay (a timer, no thread).
void run_on_runtime_after(std::chrono::nanoseconds delay, std::function<void()> task);
// Runs the task on a new detached thread after the delay; false when no thread can be started.
bool run_on_thread_after(std::chrono::nanoseconds delay, std::function<void()> task);

class Headless : public Shell {
public:
    void emit(std::string_view, const nlohmann::json&) override {}
    std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
    util::Result<std::vector<Monitor>> monitors() override { return std::vector<Monitor>{}; }
    util::Result<std::optional<Monitor>> primary_monitor() override { return std::optional<Monitor>{}; }
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void spawn_after(std::chrono::nanoseconds delay, std::function<void()> task) override {
        run_on_runtime_after(delay, std::move(task));
    }
    bool thread_after(std::chrono::nanoseconds delay, std::function<void()> task) override {
        return run_on_thread_after(delay, std::move(task));
    }
    // Ends the process at once.
    void exit(int code) override;
};

}  // namespace shell
