// The application state the shell holds for the whole run: the backend process and, when nothing
// captures, the parked sending end of the capture channel. No code holds both mutexes at once.
#pragma once

#include "audio/chunk.hpp"
#include "ipc/backend.hpp"
#include "util/channel.hpp"

#include <mutex>
#include <optional>

namespace app {

// Keeps the capture channel open for the IPC side while no capture thread sends into it.
struct AudioSenderSlot {
    std::mutex mu;
    std::optional<util::Sender<audio::AudioChunk>> sender;
};

struct AppState {
    ipc::BackendSlot backend;
    AudioSenderSlot audio_sender;
};

}  // namespace app
