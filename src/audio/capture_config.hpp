// What to capture, and its validation.
#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <string>

namespace audio::stream {

struct CaptureConfig {
    std::string device_id;        // an AudioDevice id
    uint32_t sample_rate = 48000;  // requested; must be > 0; the device's own rate is used
    uint16_t channels = 2;        // requested; must be > 0
    uint16_t target_channels = 2;  // 1 mixes down to mono; other values keep the device's count
    bool loopback = true;         // device_id names an output device recorded through loopback
    std::string chosen_device;    // loopback: the output device the settings name; empty: the default
};

// The config, or the InvalidConfig display text of the first failed check.
util::Result<CaptureConfig> validate_config(const CaptureConfig& config);

}  // namespace audio::stream
