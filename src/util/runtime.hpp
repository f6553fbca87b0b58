// The process-wide asynchronous runtime (one io_context on a few worker threads) and the pool
// for blocking work. Both start on first use and stop at exit.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace util::runtime {

// The io_context that runs every coroutine task, timer and socket of the program.
boost::asio::io_context& io();
// The pool for blocking work (backend restarts, extraction, transfers).
boost::asio::thread_pool& blocking();
// Stops the worker threads and joins them; safe to call more than once.
void shutdown();

}  // namespace util::runtime
