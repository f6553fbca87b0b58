// Packet conversion to 32-bit float, the mono mix-down, and the meter with its silence rule.
#pragma once

#include "platform/audio.hpp"

#include <cstdint>
#include <vector>

namespace audio::stream {

// -70 dBFS: below it in both peak and RMS a packet counts as silent.
inline constexpr float SILENCE_THRESHOLD = 0.00031622776f;

// frames x channels interleaved samples of the stream's format (data holds them all) as floats.
// Float is read only at 32 bits; formats that cannot be read give 0.0 samples.
std::vector<float> convert_packet(const StreamFormat& format, const uint8_t* data, uint32_t frames);

// One sample per frame of `channels` samples: the frame's average.
std::vector<float> mix_down_mono(const std::vector<float>& samples, uint16_t channels);

struct Meter {
    float peak = 0.0f;   // largest |sample|, NaN ignored
    float rms = 0.0f;
    float first = 0.0f;
    // From the peak, only when a record shows it; -200 for an empty packet.
    float dbfs() const;
};
Meter meter(const std::vector<float>& samples);

// Empty, or both peak and RMS below SILENCE_THRESHOLD.
bool is_silent(const std::vector<float>& samples, const Meter& m);

}  // namespace audio::stream
