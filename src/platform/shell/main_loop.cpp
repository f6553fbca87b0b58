// The event-loop thread's closure queue.
#include "platform/shell/main_loop.hpp"

#include <glib.h>

#include <atomic>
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

}  // namespace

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
