// Marshalling onto the event-loop thread: a FIFO of closures drained by one idle source, and a
// blocking call with a time limit for callers on other threads.
#pragma once

#include "util/result.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace shell::loop {

// Records the calling thread as the event-loop thread.
void bind_to_this_thread();
bool on_loop_thread();

// Runs fn on the event-loop thread, after every closure posted before it.
void post(std::function<void()> fn);

// When the connection to the display is lost (the X server went away, as at a logout), runs
// exit_path on a thread of its own while the event loop stands still, then ends the process with
// status 1, instead of GDK's immediate exit without clean-up. X calls made meanwhile fail without
// ending the process. Call after the display is open.
void exit_when_display_lost(std::function<void()> exit_path);

// How long a caller on another thread waits for the event loop.
inline constexpr std::chrono::seconds CALL_LIMIT{10};

// Runs fn on the event-loop thread and returns its result; directly when already there.
template <typename T>
util::Result<T> call(std::function<util::Result<T>()> fn) {
    if (on_loop_thread()) return fn();
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<util::Result<T>> result;
    };
    auto state = std::make_shared<State>();
    post([state, fn = std::move(fn)] {
        auto r = fn();
        std::lock_guard lock(state->mu);
        state->result.emplace(std::move(r));
        state->cv.notify_all();
    });
    std::unique_lock lock(state->mu);
    if (!state->cv.wait_for(lock, CALL_LIMIT, [&] { return state->result.has_value(); }))
        return util::err("the event loop did not answer in time");
    return std::move(*state->result);
}

}  // namespace shell::loop
