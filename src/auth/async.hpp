// Asynchronous helpers of the account side: a first-come-first-served lock that a waiting task
// holds no thread for, a time limit around an awaitable, the cancellation test, and running an
// awaitable to its end from a plain thread.
#pragma once

#include "util/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace auth {

// One permit; waiters are served in arrival order. A waiter whose task is cancelled leaves the
// queue without taking the permit.
class AsyncLock {
public:
    class Guard {
    public:
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_) lock_->release();
        }

    private:
        AsyncLock* lock_;
    };

    AsyncLock() : permits_(util::runtime::io().get_executor(), 1) { permits_.try_send(boost::system::error_code{}); }

    boost::asio::awaitable<Guard> lock() {
        co_await permits_.async_receive(boost::asio::use_awaitable);
        co_return Guard(this);
    }

private:
    void release() { permits_.try_send(boost::system::error_code{}); }
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> permits_;
};

// True when the running coroutine has been asked to stop (for example by a time limit around it).
inline boost::asio::awaitable<bool> cancelled() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

// Runs `op` but gives up after `limit`; nothing when the limit came first (the operation is then
// cancelled where it stands). A result ready together with the limit counts. Call it only from a
// coroutine that runs on a strand: the runtime has several threads, and the race's cancellation
// must not meet the operation's completion on another one.
template <typename T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit,
                                                boost::asio::awaitable<T> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    // Wrapped so that a T that is itself a variant is not merged into the result's alternatives.
    auto wrapped = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(a);
    };
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto r = co_await (wrapped(std::move(op)) || timer.async_wait(boost::asio::use_awaitable));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
}

inline boost::asio::awaitable<bool> within(std::chrono::steady_clock::duration limit, boost::asio::awaitable<void> op) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto r = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
    co_return r.index() == 0;
}

inline boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// A strand of the runtime, for coroutines that race operations against time limits.
inline boost::asio::strand<boost::asio::io_context::executor_type> new_strand() {
    return boost::asio::make_strand(util::runtime::io());
}

// Runs the awaitable on a new strand and gives its result (for callers not on a strand). The
// caller must not be cancelled meanwhile.
template <typename T>
boost::asio::awaitable<T> on_new_strand(boost::asio::awaitable<T> op) {
    auto wrapped = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(a);
    };
    auto r = co_await boost::asio::co_spawn(new_strand(), wrapped(std::move(op)), boost::asio::use_awaitable);
    co_return std::move(*r);
}

// Runs the awaitable on a strand of the runtime and blocks the calling thread (never a runtime
// thread) until it ends.
template <typename T>
T block_on(boost::asio::awaitable<T> op) {
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(new_strand(), std::move(op), boost::asio::use_future).get();
    } else {
        // The future needs a default-constructible value.
        auto wrapped = [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<std::optional<T>> {
            co_return co_await std::move(a);
        };
        return std::move(*boost::asio::co_spawn(new_strand(), wrapped(std::move(op)), boost::asio::use_future).get());
    }
}

}  // namespace auth
