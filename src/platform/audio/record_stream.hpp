// A PulseAudio record stream on one source, connected corked with ~10 ms fragments and pinned
// to its device (the server never moves it elsewhere).
#pragma once

#include "platform/audio.hpp"

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace audio::pulse {

// Fragment size asked of the server.
inline constexpr pa_usec_t FRAGMENT_USEC = 10 * PA_USEC_PER_MSEC;

class PulseRecordStream final : public RecordStream {
public:
    // source: the source to record (an output device's monitor for loopback); spec and map are
    // what the stream asks for.
    PulseRecordStream(std::string source, pa_sample_spec spec, pa_channel_map map);
    ~PulseRecordStream() override;
    PulseRecordStream(const PulseRecordStream&) = delete;
    PulseRecordStream& operator=(const PulseRecordStream&) = delete;

    const StreamFormat& format() const override { return format_; }
    util::Status initialize() override;
    util::Status start() override;
    util::Result<Packet> read() override;
    util::Status release() override;
    void wait(std::chrono::milliseconds timeout) override;
    bool failed() const override;
    util::Status stop() override;

private:
    static void on_state(pa_stream* s, void* userdata);
    static void on_read(pa_stream* s, size_t bytes, void* userdata);
    util::Status cork(bool corked);
    void wake();

    std::string source_;
    pa_sample_spec spec_;
    pa_channel_map map_;
    StreamFormat format_;
    size_t frame_bytes_;
    pa_stream* stream_ = nullptr;
    bool drop_owed_ = false;

    std::mutex wake_mu_;
    std::condition_variable wake_cv_;
    bool woken_ = false;
};

}  // namespace audio::pulse
