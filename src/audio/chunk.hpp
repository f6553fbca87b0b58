// One block of captured audio, moved from the capture session to the IPC writer, never copied.
#pragma once

#include <cstdint>
#include <vector>

namespace audio {

struct AudioChunk {
    std::vector<float> samples;  // interleaved, full scale -1.0 to 1.0; never empty
    uint32_t sample_rate = 0;    // the device's own rate
    uint16_t channels = 0;       // 1 after a mono mix-down, else the device's count
};

}  // namespace audio
