// The connection's queues and the doorbell that wakes its writer.
#include "ipc/outbox.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ipc {

// Samples are counted over all channels: 960 samples in 2 channels at 48000 Hz play for 960 / 2 /
// 48000 = 0.01 s.
double chunk_seconds(const audio::AudioChunk& chunk) {
    if (chunk.sample_rate == 0) return 0;
    const double channels = chunk.channels == 0 ? 1 : chunk.channels;
    return static_cast<double>(chunk.samples.size()) / channels / chunk.sample_rate;
}

Outbox::Outbox(boost::asio::any_io_executor writer_executor, std::chrono::milliseconds audio_limit)
    : writer_executor_(writer_executor),
      audio_limit_seconds_(std::chrono::duration<double>(audio_limit).count()),
      doorbell_(std::make_shared<Doorbell>(writer_executor, 1)) {}

void Outbox::ring(std::unique_lock<std::mutex>& lk) {
    // Taking the flag down under the lock lets only the first push after the writer went waiting
    // post a ring.
    const bool waiting = std::exchange(writer_waiting_, false);
    lk.unlock();
    if (waiting)
        boost::asio::post(writer_executor_, [bell = doorbell_] { bell->try_send(boost::system::error_code{}); });
}

bool Outbox::push_command(std::string text) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    commands_.push_back(std::move(text));
    ring(lk);
    return true;
}

bool Outbox::push_audio(audio::AudioChunk chunk) {
    std::unique_lock lk(mu_);
    if (closed_) return false;
    audio_seconds_ += chunk_seconds(chunk);
    audio_.push_back(std::move(chunk));
    // The newest chunk stays even if it alone exceeds the limit. With a limit of 2 s and two
    // chunks of 0.8 s waiting, a third makes 2.4 s, so the oldest goes and 1.6 s remain.
    while (audio_seconds_ > audio_limit_seconds_ && audio_.size() > 1) {
        audio_seconds_ -= chunk_seconds(audio_.front());
        audio_.pop_front();
        ++dropped_;
    }
    ring(lk);
    return true;
}

// Items still queued are discarded, not handed to the writer; the ring lets a waiting writer see
// closed_.
void Outbox::close() {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    commands_.clear();
    audio_.clear();
    audio_seconds_ = 0;
    ring(lk);
}

bool Outbox::closed() const {
    std::lock_guard lk(mu_);
    return closed_;
}

std::uint64_t Outbox::take_dropped() {
    std::lock_guard lk(mu_);
    return std::exchange(dropped_, 0);
}

std::size_t Outbox::queued_audio_for_testing() const {
    std::lock_guard lk(mu_);
    return audio_.size();
}

boost::asio::awaitable<Outbox::Item> Outbox::next() {
    for (;;) {
        {
            std::lock_guard lk(mu_);
            if (closed_) co_return std::monostate{};
            const bool have_command = !commands_.empty();
            const bool have_audio = !audio_.empty();
            if (have_command || have_audio) {
                // The coin toss keeps a steady flow of one kind from holding back the other for
                // good.
                const bool command_first = have_command && (!have_audio || (rng_() & 1));
                if (command_first) {
                    Item item(std::move(commands_.front()));
                    commands_.pop_front();
                    co_return item;
                }
                audio_seconds_ -= chunk_seconds(audio_.front());
                // Resetting at the last chunk removes the rounding error that repeated adding and
                // subtracting leaves in the sum.
                if (audio_.size() == 1) audio_seconds_ = 0;
                Item item(std::move(audio_.front()));
                audio_.pop_front();
                co_return item;
            }
            writer_waiting_ = true;
        }
        // A ring that arrives after the lock is released but before this wait starts is kept in
        // the channel's one place, so it is not lost. It carries no item; the loop looks at the
        // queues again.
        co_await doorbell_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
}

}  // namespace ipc
