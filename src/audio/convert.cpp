// Conversion table: u8, s16 (÷32767), s24, s32 and 32-bit float, little-endian, interleaved.
#include "audio/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace audio::stream {

namespace {

float int_sample(const uint8_t* p, unsigned bytes) {
    switch (bytes) {
        case 1:
            return (static_cast<float>(p[0]) - 128.0f) * 0.0078125f;
        case 2: {
            auto x = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
            return static_cast<float>(x) / 32767.0f;
        }
        case 3: {
            int32_t x = p[0] | (p[1] << 8) | (p[2] << 16);
            if (x & 0x800000) x -= 0x1000000;
            return static_cast<float>(x) * 1.1920929e-7f;
        }
        case 4: {
            uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
            return static_cast<float>(static_cast<int32_t>(u)) * 4.656613e-10f;
        }
        default:
            return 0.0f;
    }
}

}  // namespace

std::vector<float> convert_packet(const StreamFormat& format, const uint8_t* data, uint32_t frames) {
    size_t n = static_cast<size_t>(frames) * format.channels;
    std::vector<float> out(n, 0.0f);
    if (format.is_float) {
        if (format.bits_per_sample == 32) std::memcpy(out.data(), data, n * sizeof(float));
        return out;
    }
    unsigned b = format.bits_per_sample / 8;
    if (b == 0) b = 1;
    if (b > 4) return out;
    for (size_t i = 0; i < n; ++i) out[i] = int_sample(data + i * b, b);
    return out;
}

std::vector<float> mix_down_mono(const std::vector<float>& samples, uint16_t channels) {
    std::vector<float> out;
    if (channels == 0) return out;
    size_t frames = samples.size() / channels;
    out.reserve(frames);
    for (size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (size_t c = 0; c < channels; ++c) sum += samples[f * channels + c];
        out.push_back(sum / static_cast<float>(channels));
    }
    return out;
}

Meter meter(const std::vector<float>& samples) {
    Meter m;
    if (samples.empty()) return m;
    float sum = 0.0f;
    for (float s : samples) {
        float a = std::fabs(s);
        if (a > m.peak) m.peak = a;  // false for NaN
        sum += s * s;
    }
    m.rms = std::sqrt(sum / static_cast<float>(samples.size()));
    m.first = samples.front();
    m.dbfs = 20.0f * std::log10(std::max(m.peak, 1e-10f));
    return m;
}

bool is_silent(const std::vector<float>& samples, const Meter& m) {
    return samples.empty() || (m.peak < SILENCE_THRESHOLD && m.rms < SILENCE_THRESHOLD);
}

}  // namespace audio::stream
