// Exit clean-up. The geometry save and the backend stop run on helper threads with a time limit;
// meanwhile the event loop keeps turning so window calls marshalled to it can complete.
#include "app/exit.hpp"

#include "app/window_geometry.hpp"
#include "config/log.hpp"
#include "ipc/backend.hpp"
#include "platform/shell/main_loop.hpp"
#include "usage/usage.hpp"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace app {
namespace {

std::atomic<bool> EXITING{false};

// Runs fn on its own thread and waits at most `limit`; true when it finished. A late fn keeps
// running detached and is dropped with the process.
bool run_bounded(std::chrono::milliseconds limit, std::function<void()> fn) {
    struct Done {
        std::mutex mu;
        std::condition_variable cv;
        bool finished = false;
    };
    auto done = std::make_shared<Done>();
    try {
        std::thread([done, fn = std::move(fn)] {
            fn();
            std::lock_guard lock(done->mu);
            done->finished = true;
            done->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    const bool pump = shell::loop::on_loop_thread();
    std::unique_lock lock(done->mu);
    while (!done->finished) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (!pump) {
            done->cv.wait_until(lock, deadline);
            continue;
        }
        // One dispatch at a time: pages and timers can keep the loop busy without end, and the
        // deadline must still be seen.
        lock.unlock();
        const bool dispatched = g_main_context_iteration(nullptr, FALSE);
        lock.lock();
        if (!dispatched) done->cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
}

void save_geometry_bounded(shell::Shell& app, const ExitTimings& timings) {
    // The save holds its windows, not the shell: a late one runs on after this returns.
    auto save = [overlay = app.window("overlay"), settings = app.window("settings")] {
        save_window_geometry(overlay, settings);
    };
    if (!run_bounded(timings.geometry_save, std::move(save)))
        config::log_info("APP", "window geometry save did not finish in time; exiting without it");
}

// The last usage report, when the setup hook registered a usage session; it is bounded itself.
void flush_usage_bounded(AppState& state, const ExitTimings& timings) {
    auto tracker = state.usage.get();
    if (!tracker) return;
    (void)run_bounded(timings.usage_flush, [tracker] { usage::final_flush_blocking(*tracker); });
}

// The stop keeps the backend's slot, not the state: a late one runs on after this returns.
void stop_backend_bounded(AppState& state, const ExitTimings& timings) {
    ipc::begin_shutdown(*state.backend);
    if (!run_bounded(timings.backend_stop, [backend = state.backend] { ipc::stop_python_backend(*backend); }))
        config::log_info("APP", "python backend did not stop in time; exiting anyway");
}

}  // namespace

bool exit_app_cleanup(shell::Shell& app, AppState& state, const ExitTimings& timings) {
    if (EXITING.exchange(true)) return false;
    config::log_info("APP", "user requested exit");
    save_geometry_bounded(app, timings);
    flush_usage_bounded(state, timings);
    stop_backend_bounded(state, timings);
    return true;
}

void exit_app(shell::Shell& app, AppState& state) {
    if (!exit_app_cleanup(app, state)) return;
    std::fflush(nullptr);
    _exit(0);
}

void on_exit_requested(shell::Shell& app, AppState& state, const ExitTimings& timings) {
    if (EXITING.exchange(true)) return;
    config::log_info("APP", "exit requested, cleaning up python backend");
    save_geometry_bounded(app, timings);
    stop_backend_bounded(state, timings);
    flush_usage_bounded(state, timings);
}

}  // namespace app
