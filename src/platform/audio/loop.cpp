// The threaded main loop wrapper: lazy connect, reconnect after failure, waits with time limits.
#include "platform/audio/loop.hpp"

#include <sys/time.h>

namespace audio::pulse {

namespace {

// Runs one PulseAudio main loop thread with one shared context, and turns the library's
// asynchronous calls into waits with a time limit. A caller takes the lock, gets a ready context,
// starts an operation and hands it to await. The state callbacks and the timer just signal, which
// wakes wait_until to test its condition again. A dead context is replaced at the next call of
// context, not when it fails.
struct Timer {
    Loop* loop;
    bool expired = false;
};

void on_timer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* t = static_cast<Timer*>(userdata);
    t->expired = true;
    t->loop->signal();
}

void on_context_state(pa_context*, void* userdata) { static_cast<Loop*>(userdata)->signal(); }

void on_operation_state(pa_operation*, void* userdata) { static_cast<Loop*>(userdata)->signal(); }

bool context_alive(pa_context* c) {
    pa_context_state_t st = pa_context_get_state(c);
    return st != PA_CONTEXT_FAILED && st != PA_CONTEXT_TERMINATED;
}

}  // namespace

std::string error_text(int code) {
    return std::string(pa_strerror(code)) + " (code " + std::to_string(code) + ")";
}

Loop& Loop::instance() {
    // Never deleted, so the loop's thread and its lock stay usable while the process exits.
    static Loop* loop = new Loop();
    return *loop;
}

Loop::Loop() {
    loop_ = pa_threaded_mainloop_new();
    // If this fails, started_ stays false: locking does nothing and context returns an error
    // before touching the loop.
    if (loop_ && pa_threaded_mainloop_start(loop_) == 0) started_ = true;
}

void Loop::lock() {
    if (started_) pa_threaded_mainloop_lock(loop_);
}

void Loop::unlock() {
    if (started_) pa_threaded_mainloop_unlock(loop_);
}

void Loop::signal() { pa_threaded_mainloop_signal(loop_, 0); }

std::string Loop::last_error() {
    return ctx_ ? error_text(pa_context_errno(ctx_)) : std::string("no connection to the sound server");
}

// Needs the loop lock, which the library's wait releases while it sleeps and takes again on
// waking. One signal wakes every waiter, so a wake-up may concern another thread's operation;
// hence the loop around the wait.
bool Loop::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    if (done()) return true;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    // Lives on this stack frame, so the time event must be freed before returning, or on_timer
    // would write to a dead object.
    Timer timer{this};
    struct timeval tv;
    pa_gettimeofday(&tv);
    pa_timeval_add(&tv, static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC);
    pa_time_event* ev = api->time_new(api, &tv, on_timer, &timer);
    while (!done() && !timer.expired) pa_threaded_mainloop_wait(loop_);
    api->time_free(ev);
    // Tested once more, so a condition met just as the time ran out still counts as success.
    return done();
}

util::Result<pa_context*> Loop::context() {
    if (!started_) return util::err("the sound server's main loop could not start");
    if (ctx_ && !context_alive(ctx_)) {
        // Cleared first so that the old context no longer signals this loop.
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_unref(ctx_);
        ctx_ = nullptr;
    }
    if (!ctx_) {
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tessivane");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.tessivane.desktop");
        ctx_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Tessivane", props);
        pa_proplist_free(props);
        if (!ctx_) return util::err("could not create a sound server context");
        pa_context_set_state_callback(ctx_, on_context_state, this);
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return util::err("connection to the sound server failed: " + last_error());
        }
    }
    // Another thread may be connecting it right now; then this waits for the same connect.
    pa_context* c = pa_context_ref(ctx_);
    // The wait gives up the lock, and another thread may then drop this context and set a new one.
    // The extra reference taken above keeps c valid until its state and error are read.
    bool settled = wait_until(
        [&] { return pa_context_get_state(c) == PA_CONTEXT_READY || !context_alive(c); },
        CONNECT_LIMIT);
    pa_context_state_t st = pa_context_get_state(c);
    int code = pa_context_errno(c);
    pa_context_unref(c);
    // A context replaced during the wait is not handed out. The caller gets no reference of its
    // own and must keep the lock while using the pointer.
    if (st == PA_CONTEXT_READY && c == ctx_) return c;
    if (!settled) return util::err("connection to the sound server timed out");
    return util::err("connection to the sound server failed: " + error_text(code));
}

util::Status Loop::await(pa_operation* op) {
    if (!op) return util::err(last_error());
    pa_operation_set_state_callback(op, on_operation_state, this);
    bool done = wait_until(
        [&] {
            // A lost connection also ends the wait, so a dead server isn't waited on for the full
            // limit.
            return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !ctx_ || !context_alive(ctx_);
        },
        OPERATION_LIMIT);
    bool finished = pa_operation_get_state(op) == PA_OPERATION_DONE;
    // Cancelling ensures the query's callback won't run later, when the variables it fills are
    // gone.
    if (!finished) pa_operation_cancel(op);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    if (finished) return {};
    // Two failures are told apart here: the time ran out, or the wait ended because the connection
    // was lost.
    if (!done) return util::err("the sound server did not answer in time");
    return util::err("the sound server connection failed: " + last_error());
}

}  // namespace audio::pulse
