// Conversion table: u8, s16 (÷32767), s24, s32 and 32-bit float, little-endian, interleaved.
#include "audio/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace audio::stream {

namespace {

// One loop per width, the width's reading inlined: no branch per sample, so the compiler
// vectorises each loop.
template <typename Read>
void convert_each(float* out, const uint8_t* data, size_t n, size_t bytes, Read read) {
    for (size_t i = 0; i < n; ++i) out[i] = read(data + i * bytes);
}

}  // namespace

std::vector<float> convert_packet(const StreamFormat& format, const uint8_t* data, uint32_t frames) {
    const size_t n = static_cast<size_t>(frames) * format.channels;
    if (format.is_float) {
        if (format.bits_per_sample != 32) return std::vector<float>(n, 0.0f);
        // The server's fragments are aligned for their samples: taken as they are, without
        // zeroing the vector first.
        if (reinterpret_cast<std::uintptr_t>(data) % alignof(float) == 0) {
            const auto* first = reinterpret_cast<const float*>(data);
            return std::vector<float>(first, first + n);
        }
        std::vector<float> out(n);
        std::memcpy(out.data(), data, n * sizeof(float));
        return out;
    }
    const unsigned b = std::max(format.bits_per_sample / 8, 1);
    if (b > 4) return std::vector<float>(n, 0.0f);
    std::vector<float> out(n);
    float* o = out.data();
    switch (b) {
        case 1:
            convert_each(o, data, n, 1, [](const uint8_t* p) { return (static_cast<float>(p[0]) - 128.0f) * 0.0078125f; });
            break;
        case 2:
            convert_each(o, data, n, 2, [](const uint8_t* p) {
                const auto x = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
                return static_cast<float>(x) / 32767.0f;
            });
            break;
        case 3:
            convert_each(o, data, n, 3, [](const uint8_t* p) {
                // The top byte's sign spread over the high bits by an arithmetic shift.
                const uint32_t u = (static_cast<uint32_t>(p[0]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
                                   (static_cast<uint32_t>(p[2]) << 24);
                const int32_t x = static_cast<int32_t>(u) >> 8;
                return static_cast<float>(x) * 1.1920929e-7f;
            });
            break;
        default:
            convert_each(o, data, n, 4, [](const uint8_t* p) {
                const uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                                   (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
                return static_cast<float>(static_cast<int32_t>(u)) * 4.656613e-10f;
            });
            break;
    }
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
    // Eight lanes side by side and summed at the end: no chain of ordered float additions, so the
    // loop vectorises (a fragment's meter runs on the capture thread every 20 ms).
    constexpr size_t LANES = 8;
    float peak[LANES] = {};
    float sum[LANES] = {};
    const float* s = samples.data();
    const size_t n = samples.size();
    size_t i = 0;
    for (; i + LANES <= n; i += LANES) {
        for (size_t k = 0; k < LANES; ++k) {
            const float a = std::fabs(s[i + k]);
            peak[k] = a > peak[k] ? a : peak[k];  // a NaN is never the peak
            sum[k] += s[i + k] * s[i + k];
        }
    }
    for (size_t k = 0; i < n; ++i, ++k) {
        const float a = std::fabs(s[i]);
        peak[k] = a > peak[k] ? a : peak[k];
        sum[k] += s[i] * s[i];
    }
    float total = 0.0f;
    for (size_t k = 0; k < LANES; ++k) {
        m.peak = peak[k] > m.peak ? peak[k] : m.peak;
        total += sum[k];
    }
    m.rms = std::sqrt(total / static_cast<float>(n));
    m.first = samples.front();
    return m;
}

float Meter::dbfs() const { return 20.0f * std::log10(std::max(peak, 1e-10f)); }

bool is_silent(const std::vector<float>& samples, const Meter& m) {
    return samples.empty() || (m.peak < SILENCE_THRESHOLD && m.rms < SILENCE_THRESHOLD);
}

}  // namespace audio::stream
