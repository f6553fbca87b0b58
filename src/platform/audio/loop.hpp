// The shared PulseAudio connection for device queries: a threaded main loop and its context.
// Every call on it happens with the loop locked (LoopLock); callbacks run on the loop's thread.
#pragma once

#include "util/result.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <string>

namespace audio::pulse {

// Time limits for a connect and for one server round trip.
inline constexpr std::chrono::milliseconds CONNECT_LIMIT{5000};
inline constexpr std::chrono::milliseconds OPERATION_LIMIT{5000};

class Loop {
public:
    // Starts the loop thread on first use. Never destroyed, so detached capture threads may
    // still use it while the process exits.
    static Loop& instance();

    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    void lock();
    void unlock();
    // Wakes every thread blocked in wait_until. Safe from loop callbacks.
    void signal();

    // The connected context, connecting (again) when there is none or the last one failed.
    // Call locked; blocks up to CONNECT_LIMIT.
    util::Result<pa_context*> context();
    // Blocks (locked) until done() holds or the limit passes; true when done() holds.
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Waits (locked) for the operation to finish, then unrefs it. A null operation is the failure
    // of the call that should have made it.
    util::Status await(pa_operation* op);
    // The context's last error, in the form "text (code N)".
    std::string last_error();

private:
    Loop();
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool started_ = false;
};

// Holds the loop lock for a scope.
class LoopLock {
public:
    LoopLock() { Loop::instance().lock(); }
    ~LoopLock() { Loop::instance().unlock(); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;
};

// "text (code N)" for a libpulse error code.
std::string error_text(int code);

}  // namespace audio::pulse
