// capture_thread_main: config, stream, forward loop, "capture stopped".
#include "audio/capture_thread.hpp"

#include "audio/capture_stream.hpp"
#include "audio/text.hpp"
#include "config/log.hpp"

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
    while (auto chunk = s.next_chunk()) {
        if (!capture_tx.send(std::move(*chunk))) break;
    }
    config::log_info("AUDIO", "capture stopped");
}

}  // namespace audio
