// Unbounded multi-producer, single-consumer channel for plain threads. The channel closes for the
// receiver when every Sender is gone, and for senders when the Receiver is gone. A receiver may
// instead have each value handed over on the sending thread (Receiver::serve), so a hot path pays
// for one thread hand-over instead of two.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

namespace detail {
template <typename T>
struct ChannelCore {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    size_t senders = 0;
    bool receiver_alive = true;
    // Set by Receiver::serve: takes each value on the sending thread (false: it is gone for good);
    // on_closed runs once, when the last sender goes; still_open tells whether the consumer's own
    // end is there, between values.
    std::function<bool(T&)> consumer;
    std::function<void()> on_closed;
    std::function<bool()> still_open;
};
}  // namespace detail

template <typename T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
        if (core_) {
            std::lock_guard lk(core_->mu);
            ++core_->senders;
        }
    }
    Sender(const Sender& o) : Sender(o.core_) {}
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(core_, o.core_);
        return *this;
    }
    ~Sender() { reset(); }

    // Queues a value; false (and the value is dropped) when the receiver is gone.
    bool send(T value) {
        if (!core_) return false;
        {
            std::lock_guard lk(core_->mu);
            if (!core_->receiver_alive) return false;
            if (core_->consumer) {
                // Under the lock: values from several senders reach the consumer one at a time, in order.
                if (core_->consumer(value)) return true;
                core_->receiver_alive = false;
                return false;
            }
            core_->queue.push_back(std::move(value));
        }
        core_->cv.notify_one();
        return true;
    }
    // True while the receiving end exists (a served one: while its consumer says it is there).
    bool is_open() const {
        if (!core_) return false;
        std::lock_guard lk(core_->mu);
        if (!core_->receiver_alive) return false;
        return !core_->still_open || core_->still_open();
    }
    explicit operator bool() const { return core_ != nullptr; }
    void reset() {
        if (!core_) return;
        bool last;
        std::function<void()> on_closed;
        {
            std::lock_guard lk(core_->mu);
            last = --core_->senders == 0;
            if (last) on_closed = std::move(core_->on_closed);
        }
        if (last) core_->cv.notify_all();
        core_.reset();
        if (on_closed) on_closed();
    }

private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            reset();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    // Waits for the next value, at most the timeout: nullopt once the queue is empty and every
    // sender is gone, or when the time is up (check closed() to tell the two apart).
    template <typename Rep, typename Period>
    std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lk(core_->mu);
        core_->cv.wait_for(lk, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return pop_locked();
    }
    std::optional<T> try_recv() {
        std::lock_guard lk(core_->mu);
        return pop_locked();
    }
    // From now on each value is handed to consume on the sending thread, queued ones first; false
    // from it closes the channel for the senders. on_closed runs once when every sender is gone (at
    // once when none is left). still_open answers the senders' is_open between values (a consumer
    // that forwards into another channel: whether that one's receiver is there), under the
    // channel's lock like consume. The receiver is used up.
    void serve(std::function<bool(T&)> consume, std::function<void()> on_closed = {},
               std::function<bool()> still_open = {}) && {
        auto core = std::move(core_);
        std::unique_lock lk(core->mu);
        while (!core->queue.empty()) {
            T v = std::move(core->queue.front());
            core->queue.pop_front();
            if (!consume(v)) {
                core->receiver_alive = false;
                core->queue.clear();
                return;
            }
        }
        if (core->senders == 0) {
            lk.unlock();
            if (on_closed) on_closed();
            return;
        }
        core->consumer = std::move(consume);
        core->on_closed = std::move(on_closed);
        core->still_open = std::move(still_open);
    }
    // True once the queue is empty and no sender is left.
    bool closed() const {
        std::lock_guard lk(core_->mu);
        return core_->queue.empty() && core_->senders == 0;
    }
    explicit operator bool() const { return core_ != nullptr; }
    void reset() {
        if (!core_) return;
        {
            std::lock_guard lk(core_->mu);
            core_->receiver_alive = false;
            core_->queue.clear();
        }
        core_.reset();
    }

private:
    std::optional<T> pop_locked() {
        if (core_->queue.empty()) return std::nullopt;
        T v = std::move(core_->queue.front());
        core_->queue.pop_front();
        return v;
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace util
