// Worker threads for the io_context and the blocking pool, named; started lazily, joined by shutdown().
#include "util/runtime.hpp"

#include "util/thread_name.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace util::runtime {
namespace {

struct Runtime {
    // Concurrency hint 1: what a worker queues (a write's completion, a timer's next step) runs
    // on that worker, and the other workers wake only for work queued from outside threads. The
    // audio path (a chunk every 20 ms) then wakes one worker per chunk instead of all of them.
    boost::asio::io_context io{1};
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::vector<std::thread> workers;
    // No threads of its own: four named threads of ours attach to it.
    boost::asio::thread_pool blocking{0};
    std::vector<std::thread> blocking_threads;

    Runtime() {
        guard.emplace(io.get_executor());
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < n; ++i)
            workers.emplace_back([this] {
                util::name_this_thread("io-worker");
                io.run();
            });
        for (unsigned i = 0; i < 4; ++i)
            blocking_threads.emplace_back([this] {
                util::name_this_thread("blocking");
                blocking.attach();
            });
    }
    void stop() {
        guard.reset();
        io.stop();
        join(workers);
        blocking.stop();
        join(blocking_threads);
        blocking.join();
    }
    // A thread of the set may be the one stopping the runtime; it is let go instead.
    static void join(std::vector<std::thread>& threads) {
        for (auto& t : threads)
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        for (auto& t : threads)
            if (t.joinable()) t.detach();
        threads.clear();
    }
    ~Runtime() { stop(); }
};

std::once_flag once;
Runtime* instance = nullptr;

Runtime& get() {
    // Leaked on purpose: tasks may still run while static destructors do.
    std::call_once(once, [] { instance = new Runtime(); });
    return *instance;
}

}  // namespace

boost::asio::io_context& io() { return get().io; }
boost::asio::thread_pool& blocking() { return get().blocking; }

void shutdown() {
    if (instance) instance->stop();
}

}  // namespace util::runtime
