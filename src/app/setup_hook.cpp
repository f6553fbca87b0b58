// The setup hook, step by step in its fixed order. It blocks the event loop during its two pauses.
#include "app/setup_hook.hpp"

#include "app/shortcuts.hpp"
#include "app/tray.hpp"
#include "app/window_commands.hpp"
#include "audio/capture_thread.hpp"
#include "auth/start_paths.hpp"
#include "audio/devices.hpp"
#include "config/log.hpp"
#include "config/tokens.hpp"
#include "config/updaters.hpp"
#include "diagnostics/auto_report.hpp"
#include "ipc/backend.hpp"
#include "ipc/client.hpp"
#include "ipc/link_state.hpp"
#include "models/migrate.hpp"
#include "overlay/overlay.hpp"
#include "usage/usage.hpp"
#include "util/ascii.hpp"
#include "util/log_text.hpp"
#include "util/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>
#include <system_error>
#include <thread>

namespace app {
namespace {

// Brings the program up on the event-loop thread and leaves its long-running parts behind.
// setup_hook starts the backend, then opens a channel whose receiving end goes to the IPC client
// task and whose sending end goes to the capture thread. choose_capture_device turns the saved
// settings into the device that start_capture records. Work that outlasts the hook runs on the
// shared io runtime or on a detached thread, and AppState keeps what later code needs, such as the
// backend child, the usage tracker and the tray.
void attach_window_handlers(shell::Shell& app, const std::shared_ptr<GeometrySaves>& saves) {
    if (auto overlay = app.window("overlay")) {
        // The window stores this handler, so a strong pointer captured in it would form a cycle
        // and keep the window alive. The shell is captured by reference and must outlive the
        // handler.
        std::weak_ptr<shell::Window> weak = overlay;
        overlay->on_event([&app, saves, weak](shell::WindowEvent& e) {
            if (auto w = weak.lock()) on_overlay_window_event(app, saves, w, e);
        });
    }
    if (auto settings = app.window("settings")) {
        std::weak_ptr<shell::Window> weak = settings;
        settings->on_event([&app, saves, weak](shell::WindowEvent& e) {
            if (auto w = weak.lock()) on_settings_window_event(app, saves, w, e);
        });
    }
}

}  // namespace

// Only "microphone", in any letter case, selects an input device; every other mode, an empty one
// included, takes the loopback path.
CaptureChoice choose_capture_device(const SetupValues& values, audio::Backend& backend) {
    CaptureChoice choice;
    // Zero channels cannot be recorded, so it becomes mono.
    choice.channels = values.channels == 0 ? 1 : values.channels;
    // The mode words are ASCII, and no other character lower-cases into one of their letters, so
    // ASCII lower-casing decides exactly as a full Unicode one would.
    const std::string mode = util::ascii_lower(values.capture_mode);
    if (mode == "microphone") {
        choice.loopback = false;
        choice.chosen = values.input_device;
        if (choice.chosen.empty()) {
            if (auto id = audio::default_input_device_id(backend)) {
                // The result of saving is ignored: if it fails, this run still records the device
                // found. With no default input at all, both device and chosen stay empty.
                config::log_info("AUDIO", "auto-selected default input device: " + util::log_safe(*id));
                (void)config::save_input_device(*id);
                choice.chosen = *id;
            }
        }
        choice.device = choice.chosen;
        return choice;
    }
    if (mode == "mixed")
        config::log_info("AUDIO", "mixed capture requested; falling back to loopback until dual-capture mixing is implemented");
    // The saved output device is the user's choice: it is kept while it exists, and kept in the
    // settings while it is gone, so that capture returns to it. Only an empty setting follows the
    // default, so nothing is saved here.
    choice.loopback = true;
    // chosen and device can differ on this path. If the settings name A, A is gone and the default
    // is B, the result is chosen A and device B, which tells the capture thread what to return to.
    choice.chosen = values.output_device;
    auto id = audio::capture_device(true, choice.chosen, backend);
    // No output device exists yet: device stays empty, but chosen still carries the saved name.
    if (!id) return choice;
    if (choice.chosen.empty())
        config::log_info("AUDIO", "auto-selected default output device: " + util::log_safe(*id));
    else if (choice.chosen != *id)
        config::log_info("AUDIO", "saved output device '" + util::log_safe(choice.chosen) +
                                      "' is not available; following the default '" + util::log_safe(*id) + "'");
    choice.device = *id;
    return choice;
}

void start_capture(AppState& state, const CaptureChoice& choice, util::Sender<audio::AudioChunk> sender) {
    try {
        // The sender is copied into the thread, not moved, so it is still intact for the code
        // below if the thread cannot be created.
        std::thread(audio::capture_thread_main, sender, choice.device, choice.chosen, choice.channels,
                    choice.loopback, audio::stream::CaptureDeps{})
            .detach();
        return;
    } catch (const std::system_error& e) {
        config::log_info("AUDIO", std::string("failed to start the capture thread: ") + e.what());
    }
    // Reached only after a failed thread start. The lock guards the slot while the sender is
    // parked.
    std::lock_guard lock(state.audio_sender.mu);
    state.audio_sender.sender = std::move(sender);
}

util::Status setup_hook(shell::Shell& app, AppState& state, const SetupValues& values, const SetupTimings& timings) {
    // The sweep must come before the start below, or it could hit the new backend too. The pause
    // after it gives the old processes time to go.
    ipc::kill_stale_backends();
    std::this_thread::sleep_for(timings.after_stray_sweep);
    models::migrate_bundled_models();

    // A failed start is not fatal: the child slot is left as it was and the remaining steps still
    // run.
    if (auto child = ipc::start_python_backend(values.port)) {
        std::lock_guard lock(state.backend->mu);
        state.backend->child = std::move(*child);
    }
    ipc::init_command_sender(*state.link);
    ipc::init_backend_usage(*state.link);

    auto [sender, receiver] = util::make_channel<audio::AudioChunk>();
    // The task outlives this call, so it gets shared ownership of the shell, backend and link
    // instead of references to this function's arguments.
    boost::asio::co_spawn(util::runtime::io(), ipc::ipc_client_task(app.shared_from_this(), state.backend, state.link, std::move(receiver)),
                          boost::asio::detached);
    std::this_thread::sleep_for(timings.before_capture);

    // The device is chosen after the pause, so the defaults are those of this moment and not of
    // the program's start.
    start_capture(state, choose_capture_device(values, *audio::pulse_backend()), std::move(sender));
    audio::log_detected_devices();
    overlay::show_overlay_window(app);

    if (std::string token = config::load_auth_token(); !token.empty()) {
        boost::asio::co_spawn(util::runtime::io(), auth::hosted_session_startup_task(std::move(token), command_sender_of(state.link)),
                              boost::asio::detached);
    } else {
        config::log_info("LICENSE", "no auth token found; opening account panel");
        (void)open_settings_panel(app);
    }
    diagnostics::spawn_auto_report(state.link, state.auto_report);

    // The reporter task takes its own copy of the tracker before the original is moved into the
    // state, where the exit code finds it for the final flush. Swapping the last two steps would
    // hand the task an empty pointer.
    auto tracker = usage::start_usage_session(app, usage::link_sources(state.link));
    boost::asio::co_spawn(util::runtime::io(), usage::reporter_task(tracker), boost::asio::detached);
    state.usage.register_once(std::move(tracker));

    attach_window_handlers(app, state.geometry);

    auto tray = build_tray(app, state);
    if (!tray) {
        // The start ends here; the backend holding this run's IPC secret ends with it.
        ipc::stop_python_backend(*state.backend);
        return util::err(tray.error());
    }
    state.tray = std::move(tray.value());

    auto shortcuts = register_global_shortcuts(app);
    // Shortcuts that cannot be registered are only logged; the hook still reports success.
    if (!shortcuts) config::log_info("HOTKEY", "startup shortcut registration degraded: " + shortcuts.error());
    return {};
}

}  // namespace app
