// What waits for one connection's writer: the command texts (in order, unbounded) and the audio
// chunks (in order, bounded by playing time; the oldest are dropped). Filled from any thread,
// drained by the writer on the connection's strand.
#pragma once

#include "audio/chunk.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <variant>

namespace ipc {

class Outbox {
public:
    // Nothing (closed), a command text, or an audio chunk.
    using Item = std::variant<std::monostate, std::string, audio::AudioChunk>;

    Outbox(boost::asio::any_io_executor writer_executor, std::chrono::milliseconds audio_limit);

    // False when closed (the text is lost).
    bool push_command(std::string text);
    // False when closed (the chunk is dropped). May drop the oldest queued chunks.
    bool push_audio(audio::AudioChunk chunk);
    // Ends the writer's wait; later pushes fail.
    void close();
    bool closed() const;

    // The next item for the writer, awaited on the writer's executor; when both kinds wait, which
    // goes first is chosen at random.
    boost::asio::awaitable<Item> next();
    // Chunks dropped for lack of room since the last call.
    std::uint64_t take_dropped();
    // The chunks waiting now. A test hook: the writer only takes the next item.
    std::size_t queued_audio_for_testing() const;

private:
    using Doorbell = boost::asio::experimental::channel<void(boost::system::error_code)>;
    // Wakes the writer when it waits for an item; call with mu_ held, which it releases.
    void ring(std::unique_lock<std::mutex>& lk);
    boost::asio::any_io_executor writer_executor_;
    mutable std::mutex mu_;
    std::deque<std::string> commands_;
    std::deque<audio::AudioChunk> audio_;
    double audio_seconds_ = 0;
    double audio_limit_seconds_;
    std::uint64_t dropped_ = 0;
    bool closed_ = false;
    std::minstd_rand rng_{std::random_device{}()};
    // Set while the writer waits on the doorbell and nobody has rung it yet: a push rings only then,
    // so chunks that arrive while the writer is busy cost no wake of its own.
    bool writer_waiting_ = false;
    // Rung on the writer's executor (a pusher posts the ring there instead of completing the wait
    // itself): the pushing thread holds no lock while the woken writer runs.
    std::shared_ptr<Doorbell> doorbell_;
};

// Playing time of a chunk in seconds (0 for a chunk without a sample rate).
double chunk_seconds(const audio::AudioChunk& chunk);

}  // namespace ipc
