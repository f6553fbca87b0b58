// The application state the shell holds for the whole run: the backend process, the link's state,
// the parked sending end of the capture channel while nothing captures, the usage session, the
// windows' geometry save throttles, the automatic report's flag and the tray item. No code holds two of their mutexes at once.
#pragma once

#include "app/window_geometry.hpp"
#include "audio/chunk.hpp"
#include "diagnostics/auto_report.hpp"
#include "ipc/backend.hpp"
#include "ipc/link_state.hpp"
#include "platform/shell/tray.hpp"
#include "util/channel.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace usage {
struct UsageTracker;
}

namespace app {

// Keeps the capture channel open for the IPC side while no capture thread sends into it.
struct AudioSenderSlot {
    std::mutex mu;
    std::optional<util::Sender<audio::AudioChunk>> sender;
};

// The usage session as registered by the setup hook; empty before that. A second registration is
// dropped and the first stays.
class UsageSlot {
public:
    void register_once(std::shared_ptr<usage::UsageTracker> tracker) {
        std::lock_guard lock(mu_);
        if (!tracker_) tracker_ = std::move(tracker);
    }
    std::shared_ptr<usage::UsageTracker> get() const {
        std::lock_guard lock(mu_);
        return tracker_;
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<usage::UsageTracker> tracker_;
};

struct AppState {
    // Shared with the detached work that uses it: the watchdog, the exit's bounded stop, a
    // restart after the sign-in.
    std::shared_ptr<ipc::BackendSlot> backend = std::make_shared<ipc::BackendSlot>();
    // Shared with the detached work that uses it: the client, a heal, a waiting command.
    std::shared_ptr<ipc::LinkState> link = std::make_shared<ipc::LinkState>();
    AudioSenderSlot audio_sender;
    UsageSlot usage;
    std::shared_ptr<GeometrySaves> geometry = std::make_shared<GeometrySaves>();
    std::shared_ptr<diagnostics::AutoReportState> auto_report = std::make_shared<diagnostics::AutoReportState>();
    std::unique_ptr<shell::Tray> tray;  // built by the setup hook, kept for the run
};

// The state's link; where no application state exists, a link of its own that never connects.
inline std::shared_ptr<ipc::LinkState> link_of(AppState* state) {
    return state ? state->link : std::make_shared<ipc::LinkState>();
}

// The link's sending end as the account side takes it (auth::CommandSender): queues at once on
// the current connection, keeping the link.
inline std::function<util::Status(std::string)> command_sender_of(std::shared_ptr<ipc::LinkState> link) {
    return [link = std::move(link)](std::string text) { return ipc::try_send_command(*link, std::move(text)); };
}

}  // namespace app
