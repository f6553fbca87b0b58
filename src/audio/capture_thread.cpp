// capture_thread_main: config, stream, the chunks' way onto the capture channel, "capture stopped".
#include "audio/capture_thread.hpp"

#include "audio/capture_stream.hpp"
#include "audio/text.hpp"
#include "config/log.hpp"

#include <future>

namespace audio {

void capture_thread_main(util::Sender<AudioChunk> capture_tx, std::string device_id,
                         uint16_t channels, bool loopback, stream::CaptureDeps deps) {
    stream::CaptureConfig config{std::move(device_id), 48000, channels, channels, loopback};
    const char* kind = loopback ? "loopback" : "microphone";
    auto created = stream::CaptureStream::create(config, std::move(deps));
    if (!created) {
        config::log_info("AUDIO", "capture init failed: " + created.error());
        return;
    }
    stream::CaptureStream& s = *created;
    config::log_info("AUDIO", strf("starting %s capture (target_channels=%u)", kind, unsigned{channels}));
    if (auto st = s.start(); !st) {
        config::log_info("AUDIO", "capture start failed: " + st.error());
        return;
    }
    // The device's capture thread puts each chunk on the capture channel itself: one hand-over
    // between threads on the way to the link. This thread only waits for the stream to end.
    std::promise<void> ended;
    auto done = ended.get_future();
    s.deliver([tx = capture_tx](AudioChunk& chunk) mutable { return tx.send(std::move(chunk)); },
              [&ended] { ended.set_value(); });
    done.wait();
    config::log_info("AUDIO", "capture stopped");
}

}  // namespace audio
