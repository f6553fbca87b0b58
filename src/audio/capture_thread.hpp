// The capture thread: waits for a device when none exists yet, opens a CaptureStream for it and
// forwards every chunk into the capture channel until either end goes away.
#pragma once

#include "audio/chunk.hpp"
#include "audio/session.hpp"
#include "util/channel.hpp"

#include <cstdint>
#include <string>

namespace audio {

// device_id: the device to record; empty when none exists yet (no sound server, no device of the
// kind): the thread looks again every device_wait until one appears. chosen_device: the device the
// settings name (empty: the system's default). channels is at least 1 (1 mixes down to mono);
// loopback records an output device.
void capture_thread_main(util::Sender<AudioChunk> capture_tx, std::string device_id,
                         std::string chosen_device, uint16_t channels, bool loopback,
                         stream::CaptureDeps deps = {});

}  // namespace audio
