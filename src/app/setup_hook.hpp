// The ready sequence the shell runs once its event loop is up: stray backends, model migration,
// the backend and the IPC client, the capture device and thread, the overlay, the settings panel
// when nobody is signed in, the automatic report, window handlers, tray and shortcuts.
#pragma once

#include "app/app_state.hpp"
#include "audio/chunk.hpp"
#include "platform/audio.hpp"
#include "platform/shell.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace app {

// The audio section of the settings in use at start, and the backend port chosen by main.
struct SetupValues {
    std::string input_device;
    std::string output_device;
    std::string capture_mode;
    std::uint16_t channels = 2;
    std::uint16_t port = 8765;
};

struct SetupTimings {
    std::chrono::milliseconds after_stray_sweep{500};
    std::chrono::milliseconds before_capture{3000};
};

struct CaptureChoice {
    std::string device;  // the device to record first; empty: none exists yet, capture waits for one
    std::uint16_t channels = 1;
    bool loopback = true;
    std::string chosen;  // the device the settings name (microphone: also an auto-selected default)
};

// Picks the capture device from the settings and the system's defaults, logging the choice under
// "AUDIO" (and saving an auto-selected default input device).
CaptureChoice choose_capture_device(const SetupValues& values, audio::Backend& backend);

// Starts the capture thread for the choice (which waits for a device when none exists yet), or,
// when the thread cannot be created, parks the sender in the state.
void start_capture(AppState& state, const CaptureChoice& choice, util::Sender<audio::AudioChunk> sender);

// The whole sequence, on the event-loop thread. Fails only when the tray cannot be built.
util::Status setup_hook(shell::Shell& app, AppState& state, const SetupValues& values,
                        const SetupTimings& timings = {});

}  // namespace app
