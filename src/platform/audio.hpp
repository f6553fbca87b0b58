// The sound server as the capture code sees it: devices, defaults, playing streams and record
// streams. Production talks to PulseAudio (pulse_backend); tests use a fake.
#pragma once

#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace audio {

// One device as the server lists it. name is empty when the server has no description.
struct DeviceInfo {
    std::string id;
    std::string name;
};

// Format tags of the formats a record stream delivers.
inline constexpr uint16_t FORMAT_TAG_PCM = 1;
inline constexpr uint16_t FORMAT_TAG_FLOAT = 3;

// The format a record stream delivers: interleaved, little-endian, the device's rate and channels.
struct StreamFormat {
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
    uint16_t bits_per_sample = 0;
    uint16_t format_tag = FORMAT_TAG_PCM;
    bool is_float = false;
    std::string subformat;  // the server's name of the sample format, e.g. "s16le"
};

// One fragment taken from a record stream. data is null for a hole (frames lost by the server);
// silent is set for a fragment of exact zeros.
struct Packet {
    const uint8_t* data = nullptr;
    uint32_t frames = 0;
    bool silent = false;
};

// A record stream on one device. Not thread-safe: one thread uses it from open to destruction.
class RecordStream {
public:
    virtual ~RecordStream() = default;
    virtual const StreamFormat& format() const = 0;
    // Connects the stream (corked). Blocks until the server accepts or refuses it.
    virtual util::Status initialize() = 0;
    // Uncorks the stream; fragments start to arrive.
    virtual util::Status start() = 0;
    // The next fragment, or 0 frames when none is ready. Never blocks. The fragment stays valid
    // until release().
    virtual util::Result<Packet> read() = 0;
    // Gives back the fragment of the last read (nothing to do after a read of 0 frames).
    virtual util::Status release() = 0;
    // Blocks until a fragment may be ready, the stream fails, or the timeout passes.
    virtual void wait(std::chrono::milliseconds timeout) = 0;
    // True once the stream is dead (device removed, server gone): reads will not recover.
    virtual bool failed() const = 0;
    // True while the stream rests because nothing plays on its device: reads find nothing, and
    // that is no stall.
    virtual bool resting() const { return false; }
    // Corks the stream.
    virtual util::Status stop() = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    // Output devices (sinks), in the server's order.
    virtual util::Result<std::vector<DeviceInfo>> outputs() = 0;
    // Input devices (sources that are not monitors), in the server's order.
    virtual util::Result<std::vector<DeviceInfo>> inputs() = 0;
    virtual std::optional<std::string> default_output() = 0;
    // The default input device: never a monitor (the first input device stands in for one).
    virtual std::optional<std::string> default_input() = 0;
    // The description of the output or input device with this id; nothing when unknown.
    virtual std::optional<std::string> friendly_name(const std::string& id) = 0;
    // Looks the device up and fixes the stream's format; loopback records an output device's
    // monitor. Nothing is connected yet.
    virtual util::Result<std::unique_ptr<RecordStream>> open(const std::string& id,
                                                             bool loopback) = 0;
    // Streams playing on the output device that are not corked and not of this process.
    virtual util::Result<uint32_t> active_render_sessions(const std::string& output_id) = 0;
};

// The process-wide PulseAudio backend (also PipeWire through pipewire-pulse). Connects on first
// use and again after the server went away. Never destroyed.
std::shared_ptr<Backend> pulse_backend();

}  // namespace audio
