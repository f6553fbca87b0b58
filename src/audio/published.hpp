// The values the capture session publishes for the level meter and the diagnostics checks.
// Written only by the device's capture thread (relaxed stores), read anywhere without a lock.
#pragma once

#include <atomic>
#include <cstdint>

namespace audio::stream {

// UNIX seconds of the last successful read of the device (a read that found nothing counts).
extern std::atomic<uint64_t> CAPTURE_HEARTBEAT_SECS;
// Bits of the float peak of the last fragment read (0.0 for a silent one); kept across sessions.
extern std::atomic<uint32_t> CAPTURE_PEAK_LEVEL;
// UNIX seconds of the last audible packet (first set by a silent one while still 0).
extern std::atomic<uint64_t> CAPTURE_LAST_AUDIBLE_SECS;

float capture_peak_level();
void store_peak_level(float peak);

}  // namespace audio::stream

namespace audio {

// Command get_audio_level: the published peak.
float get_audio_level();

}  // namespace audio
