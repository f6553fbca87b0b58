// Worker threads for the io_context; started lazily, joined by shutdown().
#include "util/runtime.hpp"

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
    boost::asio::thread_pool blocking{4};

    Runtime() {
        guard.emplace(io.get_executor());
        unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < n; ++i) workers.emplace_back([this] { io.run(); });
    }
    void stop() {
        guard.reset();
        io.stop();
        for (auto& t : workers)
            if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        for (auto& t : workers)
            if (t.joinable()) t.detach();
        workers.clear();
        blocking.stop();
        blocking.join();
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
