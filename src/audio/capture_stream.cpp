// CaptureStream: create, start, deliver; the device's capture thread runs capture_loop.
#include "audio/capture_stream.hpp"

#include <system_error>

namespace audio::stream {

// A stream is built from a checked config, then start() launches the capture thread with the
// sending end of a new channel and keeps the receiving end, and deliver() gives that end away to a
// consumer. Call them in that order: deliver() before start() has nothing to serve and only
// reports the end.
util::Result<CaptureStream> CaptureStream::create(const CaptureConfig& config, CaptureDeps deps) {
    auto valid = validate_config(config);
    if (!valid) return util::err(valid.error());
    return CaptureStream(*valid, std::move(deps));
}

CaptureStream::CaptureStream(CaptureConfig config, CaptureDeps deps)
    : stream_config_(std::move(config)), deps_(std::move(deps)) {}

CaptureStream::~CaptureStream() {
    // Destroying a joinable std::thread terminates the program. A moved-from stream can still hold
    // an engaged optional whose thread is no longer joinable, so both are tested.
    if (worker_thread_ && worker_thread_->joinable()) worker_thread_->detach();
}

util::Status spawn_capture_thread(CaptureStream& s) {
    if (s.state_ == StreamState::Running) return {};
    s.state_ = StreamState::Starting;
    auto [tx, rx] = util::make_channel<AudioChunk>();
    s.pending_receiver_.emplace(std::move(rx));
    CaptureParams params{std::move(tx),
                         s.stream_config_.device_id,
                         s.stream_config_.sample_rate,
                         s.stream_config_.channels,
                         s.stream_config_.target_channels,
                         s.stream_config_.loopback,
                         s.stream_config_.chosen_device};
    std::thread worker;
    try {
        worker = s.deps_.start_thread(
            [params = std::move(params), deps = s.deps_]() mutable { capture_loop(std::move(params), std::move(deps)); });
    } catch (const std::system_error& e) {
        // The body (and with it the chunk channel's sending end) is gone: nothing is captured.
        s.pending_receiver_.reset();
        // The state stays Starting, so a later call gets past the Running check and tries again
        // with a new channel.
        return util::err(std::string("failed to create the device's capture thread: ") + e.what());
    }
    if (s.worker_thread_ && s.worker_thread_->joinable()) s.worker_thread_->detach();
    s.worker_thread_.emplace(std::move(worker));
    s.state_ = StreamState::Running;
    return {};
}

util::Status CaptureStream::start() {
    if (auto st = spawn_capture_thread(*this); !st) return st;
    deps_.clock->sleep(deps_.timings.start_pause);
    // Moving from an optional leaves it engaged with a moved-from receiver, hence the reset that
    // follows.
    receiver_ = std::move(pending_receiver_);
    pending_receiver_.reset();
    return {};
}

void CaptureStream::deliver(std::function<bool(AudioChunk&)> consume, std::function<void()> on_end,
                            std::function<bool()> still_open) {
    if (!receiver_) {
        // A caller waiting for on_end, as capture_thread_main does, would otherwise block forever.
        if (on_end) on_end();
        return;
    }
    std::move(*receiver_).serve(std::move(consume), std::move(on_end), std::move(still_open));
    receiver_.reset();
}

}  // namespace audio::stream
