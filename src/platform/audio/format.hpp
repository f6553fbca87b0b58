// Pure mappers between the server's sample specs and the capture code's stream format.
#pragma once

#include "platform/audio.hpp"

#include <pulse/sample.h>

#include <cstddef>
#include <cstdint>

namespace audio::pulse {

// The sample format to record a device in: its own when the capture code converts it directly
// (32-bit float, unsigned 8-bit, signed 16/24/32-bit packed, little-endian), else 32-bit float.
pa_sample_format_t record_sample_format(pa_sample_format_t device);

// The stream format that a record stream of this spec delivers.
StreamFormat stream_format(const pa_sample_spec& spec);

// True when every sample of the fragment is exact digital silence (0x80 bytes for unsigned 8-bit,
// zero bytes otherwise). An empty fragment is not silent.
bool is_exact_silence(const StreamFormat& format, const uint8_t* data, size_t bytes);

}  // namespace audio::pulse
