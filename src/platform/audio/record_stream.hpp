// A PulseAudio record stream on one source, connected corked with ~20 ms fragments and pinned
// to its device (the server never moves it elsewhere). It has its own connection and main loop,
// driven by the thread that reads it, so a fragment wakes that thread directly. A loopback stream
// rests (corked) while no other program plays on its output device and what it read was exact
// silence for a while: the device then renders zeros, which capture sends nowhere, and reading
// them costs a wake-up per fragment. A stream that starts playing on the server wakes it at once.
#pragma once

#include "platform/audio.hpp"
#include "platform/audio/pieces.hpp"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <optional>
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
// How long a loopback stream reads exact silence, with nothing playing, before it rests.
inline constexpr std::chrono::milliseconds REST_AFTER{500};

// Whether this playing stream counts as another program's sound on the output device `sink`: not
// corked and not of this process (a stream without a process id counts).
bool plays_for_others(const pa_sink_input_info& input, uint32_t sink);

class PulseRecordStream final : public RecordStream {
public:
    // source: the source to record (an output device's monitor for loopback); spec and map are
    // what the stream asks for; rest_sink: the output device whose playing streams decide when
    // the stream may rest (loopback), PA_INVALID_INDEX for a stream that never rests.
    PulseRecordStream(std::string source, pa_sample_spec spec, pa_channel_map map,
                      uint32_t rest_sink = PA_INVALID_INDEX);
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
    bool resting() const override { return resting_; }
    util::Status stop() override;

private:
    // Runs the loop until done() holds, the connection fails or the limit passes.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // What a read finds, before the rest looks at it.
    util::Result<Packet> take();
    // One pass of the loop, blocking at most `timeout` for an event; the number of events handled.
    int iterate(std::chrono::microseconds timeout);
    // The held sliver, the fragment just peeked and every one queued behind it, copied into one
    // packet and dropped; a sliver on its own is held instead (a packet of 0 frames).
    util::Result<Packet> joined(const void* data, size_t bytes);
    Packet joined_packet() const;
    util::Status cork(bool corked);
    std::string error() const;
    // The rest: the server's playing streams watched, asked for (again after each change), the
    // stream corked and uncorked without waiting for the answer.
    void watch_playing();
    void ask_playing();
    void note_read(const Packet& packet, std::chrono::steady_clock::time_point now);
    void wake();
    static void on_event(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* userdata);
    static void on_sink_input(pa_context* c, const pa_sink_input_info* info, int eol, void* userdata);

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
    uint32_t rest_sink_;
    // Whether another program plays on rest_sink_, as the last answer said; unknown before it
    // (and after a failed question): no rest then.
    enum class Playing { unknown, yes, no } playing_ = Playing::unknown;
    // The question in flight, if any; another change meanwhile asks again after its answer.
    pa_operation* asking_op_ = nullptr;
    bool ask_again_ = false;
    uint32_t counted_ = 0;
    bool resting_ = false;
    // Since when the reads have brought exact silence only.
    std::optional<std::chrono::steady_clock::time_point> silent_since_;
};

}  // namespace audio::pulse
