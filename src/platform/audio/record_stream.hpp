// A PulseAudio record stream on one source, connected corked with ~10 ms fragments and pinned
// to its device (the server never moves it elsewhere). It has its own connection and main loop,
// driven by the thread that reads it, so a fragment wakes that thread directly.
#pragma once

#include "platform/audio.hpp"
#include "platform/audio/pieces.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace audio::pulse {

// The fragsize asked of the server (parec's --latency-msec=20 asks the same).
inline constexpr pa_usec_t REQUESTED_FRAGSIZE_USEC = 20 * PA_USEC_PER_MSEC;
// Passes of the loop, without waiting, that a read spends taking in what arrived behind a fragment.
inline constexpr int JOIN_DISPATCH_LIMIT = 4;
// A piece this short (or shorter) that arrives on its own is the server's remainder behind a
// fragment: it is held and goes out in front of the next fragment, instead of as a packet (a chunk,
// a frame to the backend) of its own.
inline constexpr pa_usec_t SLIVER_MAX_USEC = 1 * PA_USEC_PER_MSEC;
// The longest a sliver is held: one fragment's time. Then it goes out alone.
inline constexpr std::chrono::milliseconds SLIVER_HOLD_LIMIT{20};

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
    // Runs the loop until done() holds, the connection fails or the limit passes.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // One pass of the loop, blocking at most `timeout` for an event; the number of events handled.
    int iterate(std::chrono::microseconds timeout);
    // The held sliver, the fragment just peeked and every one queued behind it, copied into one
    // packet and dropped; a sliver on its own is held instead (a packet of 0 frames).
    util::Result<Packet> joined(const void* data, size_t bytes);
    Packet joined_packet() const;
    util::Status cork(bool corked);
    std::string error() const;

    std::string source_;
    pa_sample_spec spec_;
    pa_channel_map map_;
    StreamFormat format_;
    size_t frame_bytes_;
    pa_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool drop_owed_ = false;
    PieceJoin pieces_;
};

}  // namespace audio::pulse
