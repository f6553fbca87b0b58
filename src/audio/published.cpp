// Storage of the published capture values.
#include "audio/published.hpp"

#include <bit>

namespace audio::stream {

// Independent values shared between threads; relaxed order suffices because no reader infers one
// from another. The float peak travels as its 32-bit pattern, and 0 decodes to 0.0 before anything
// is stored.
std::atomic<uint64_t> CAPTURE_HEARTBEAT_SECS{0};
std::atomic<uint32_t> CAPTURE_PEAK_LEVEL{0};
std::atomic<uint64_t> CAPTURE_LAST_AUDIBLE_SECS{0};

float capture_peak_level() {
    return std::bit_cast<float>(CAPTURE_PEAK_LEVEL.load(std::memory_order_relaxed));
}

void store_peak_level(float peak) {
    CAPTURE_PEAK_LEVEL.store(std::bit_cast<uint32_t>(peak), std::memory_order_relaxed);
}

}  // namespace audio::stream

namespace audio {

float get_audio_level() { return stream::capture_peak_level(); }

}  // namespace audio
