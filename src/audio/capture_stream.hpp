// CaptureStream: checks a CaptureConfig, starts the device's capture thread joined to it by an
// unbounded chunk channel, and hands its chunks to a consumer.
#pragma once

#include "audio/capture_config.hpp"
#include "audio/chunk.hpp"
#include "audio/session.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

#include <functional>
#include <optional>
#include <thread>

namespace audio::stream {

enum class StreamState { Created, Starting, Running };

class CaptureStream {
public:
    // A stream in state Created, or the validation error's display text.
    static util::Result<CaptureStream> create(const CaptureConfig& config, CaptureDeps deps = {});

    CaptureStream(CaptureStream&&) = default;
    CaptureStream& operator=(CaptureStream&&) = delete;
    CaptureStream(const CaptureStream&) = delete;
    // Drops both receiving ends; the device's capture thread is released, not waited for.
    ~CaptureStream();

    // Starts the device's capture thread, waits a moment and takes over its receiving end.
    util::Status start();
    // From now on the device's capture thread hands each chunk to consume itself (false: the
    // consumer is gone), and on_end runs once that thread has ended. still_open tells that thread,
    // while nothing is sent (silence), whether the consumer is still there.
    void deliver(std::function<bool(AudioChunk&)> consume, std::function<void()> on_end,
                 std::function<bool()> still_open = {});
    StreamState state() const { return state_; }

    friend util::Status spawn_capture_thread(CaptureStream& stream);

private:
    CaptureStream(CaptureConfig config, CaptureDeps deps);

    std::optional<util::Receiver<AudioChunk>> pending_receiver_;
    CaptureConfig stream_config_;
    CaptureDeps deps_;
    std::optional<std::thread> worker_thread_;
    StreamState state_ = StreamState::Created;
    std::optional<util::Receiver<AudioChunk>> receiver_;
};

// Starts the device's capture thread unless the stream is already Running. Fails when the system
// cannot create the thread; nothing is captured then.
util::Status spawn_capture_thread(CaptureStream& stream);

}  // namespace audio::stream
