// The capture thread: opens a CaptureStream for the chosen device and forwards every chunk into
// the capture channel until either end goes away.
#pragma once

#include "audio/chunk.hpp"
#include "audio/session.hpp"
#include "util/channel.hpp"

#include <cstdint>
#include <string>

namespace audio {

// channels is at least 1 (1 mixes down to mono); loopback records an output device.
void capture_thread_main(util::Sender<AudioChunk> capture_tx, std::string device_id,
                         uint16_t channels, bool loopback, stream::CaptureDeps deps = {});

}  // namespace audio
