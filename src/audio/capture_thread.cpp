// capture_thread_main: the wait for a device, config, stream, the chunks' way onto the capture
// channel, "capture stopped".
#include "audio/capture_thread.hpp"

#include "audio/capture_stream.hpp"
#include "audio/devices.hpp"
#include "audio/text.hpp"
#include "config/log.hpp"
#include "util/log_text.hpp"

#include <future>

namespace audio {

namespace {

// The first device that exists; nothing when the capture channel's consumer went away meanwhile.
std::optional<std::string> wait_for_device(const util::Sender<AudioChunk>& capture_tx,
                                           const std::string& chosen, bool loopback,
                                           const stream::CaptureDeps& deps) {
    config::log_info("AUDIO", strf("no %s device exists; capture waits for one", loopback ? "output" : "input"));
    for (;;) {
        if (auto found = capture_device(loopback, chosen, *deps.backend)) {
            config::log_info("AUDIO", "capture device appeared: " + util::log_safe(*found));
            return found;
        }
        if (!capture_tx.is_open()) return std::nullopt;
        deps.clock->sleep(deps.timings.device_wait);
    }
}

}  // namespace

void capture_thread_main(util::Sender<AudioChunk> capture_tx, std::string device_id,
                         std::string chosen_device, uint16_t channels, bool loopback,
                         stream::CaptureDeps deps) {
    // A monitor saved as the microphone (as earlier versions saved the server's default source on
    // a machine without one) would record the computer's playback: it counts as no device. Without
    // an answer from the server, the device is looked for again as while none exists.
    if (!loopback && !device_id.empty()) {
        auto playback = records_playback(device_id, *deps.backend);
        if (playback.value_or(false)) {
            config::log_info("AUDIO", "input device '" + util::log_safe(device_id) +
                                          "' is not a microphone (it records what the computer plays); not recording it");
        }
        if (playback != false) device_id = capture_device(false, chosen_device, *deps.backend).value_or("");
    }
    if (device_id.empty()) {
        auto found = wait_for_device(capture_tx, chosen_device, loopback, deps);
        if (!found) return;
        device_id = std::move(*found);
    }
    stream::CaptureConfig config{std::move(device_id), 48000, channels, channels, loopback,
                                 std::move(chosen_device)};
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
              [&ended] { ended.set_value(); }, [tx = capture_tx] { return tx.is_open(); });
    done.wait();
    config::log_info("AUDIO", "capture stopped");
}

}  // namespace audio
