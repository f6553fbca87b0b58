// The event-loop thread's closure queue.
#include "platform/shell/main_loop.hpp"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <system_error>
#include <deque>
#include <thread>

namespace shell::loop {
namespace {

std::atomic<std::thread::id> loop_thread{};
std::mutex queue_mu;
std::deque<std::function<void()>> queue;
bool drain_scheduled = false;

gboolean drain(gpointer) {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(queue_mu);
            if (queue.empty()) {
                drain_scheduled = false;
                return G_SOURCE_REMOVE;
            }
            fn = std::move(queue.front());
            queue.pop_front();
        }
        fn();
    }
}

std::function<void()> display_lost_exit;
std::atomic<bool> display_lost{false};

int on_display_io_error(Display*) {
    // A call made during the clean-up fails again: it returns to its caller with the error.
    if (display_lost.exchange(true)) return 0;
    std::fprintf(stderr, "lost the connection to the display; exiting\n");
    // On a thread of its own while this one waits: the event loop must not turn any more (its
    // windows and web processes fail without the display), so what the clean-up would marshal
    // onto it runs out of time instead.
    if (display_lost_exit) {
        try {
            std::thread(display_lost_exit).join();
        } catch (const std::system_error&) {
        }
    }
    std::fflush(nullptr);
    _exit(1);
}

// Instead of Xlib's exit: the failed call returns and the display stays in its error state.
void on_display_io_exit(Display*, void*) {}

}  // namespace

void exit_when_display_lost(std::function<void()> exit_path) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    display_lost_exit = std::move(exit_path);
    XSetIOErrorHandler(on_display_io_error);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), on_display_io_exit, nullptr);
}

void bind_to_this_thread() { loop_thread = std::this_thread::get_id(); }

bool on_loop_thread() { return loop_thread.load() == std::this_thread::get_id(); }

void post(std::function<void()> fn) {
    std::lock_guard lock(queue_mu);
    queue.push_back(std::move(fn));
    if (!drain_scheduled) {
        drain_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
    }
}

}  // namespace shell::loop
