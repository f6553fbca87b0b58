// Entry point: hands over to a running instance, or builds the desktop shell from the settings
// and runs its event loop until an exit path ends the process.
#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "app/exit.hpp"
#include "app/manifest.hpp"
#include "app/second_instance.hpp"
#include "app/setup_hook.hpp"
#include "app/shortcuts.hpp"
#include "auth/hosted_session.hpp"
#include "auth/start_paths.hpp"
#include "config/commands.hpp"
#include "config/log.hpp"
#include "config/store.hpp"
#include "config/tokens.hpp"
#include "diagnostics/crash_client.hpp"
#include "diagnostics/crash_reports.hpp"
#include "ipc/backend.hpp"
#include "ipc/heal.hpp"
#include "ipc/link_state.hpp"
#include "overlay/overlay.hpp"
#include "platform/shell/desktop.hpp"
#include "platform/shell/hotkeys.hpp"
#include "platform/shell/single_instance.hpp"
#include "updater/install.hpp"
#include "updater/plugin.hpp"
#include "util/fs.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    _exit(status);
}

// Builds the application context on a thread of its own with an 8 MiB stack.
std::optional<shell::AppContext> build_context_on_thread() {
    struct Job {
        std::optional<shell::AppContext> context;
    } job;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return std::nullopt;
    pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
    pthread_t thread;
    auto body = [](void* data) -> void* {
        static_cast<Job*>(data)->context.emplace(app::build_app_context());
        return nullptr;
    };
    const int started = pthread_create(&thread, &attr, body, &job);
    pthread_attr_destroy(&attr);
    if (started != 0) return std::nullopt;
    pthread_join(thread, nullptr);
    return std::move(job.context);
}

std::string working_folder() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

}  // namespace

int main(int argc, char** argv) {
    // A second start hands over before it touches settings, tokens or the log.
    const auto instance_dir = shell::instance_dir(config::app_data_dir() / "run");
    for (const auto& why : instance_dir.passed_over)
        std::fprintf(stderr, "tessivane: instance folder %s\n", why.c_str());
    if (instance_dir.dir.empty()) {
        std::fprintf(stderr, "tessivane: no folder for the instance lock can be used\n");
        return 1;
    }
    auto claim = shell::claim_single_instance(instance_dir.dir, app::APP_IDENTIFIER,
                                              {std::vector<std::string>(argv, argv + argc), working_folder()});
    if (!claim) {
        std::fprintf(stderr, "tessivane: cannot reach the running instance: %s\n", claim.error().c_str());
        return 1;
    }
    if (!claim.value()) return 0;
    std::unique_ptr<shell::SingleInstance> instance = std::move(claim.value());
    for (const auto& why : instance_dir.passed_over) config::log_info("APP", "instance folder " + why);
    // What an update left beside this installation goes once the new program runs.
    updater::remove_previous_installations(updater::default_config().install.install_dir);
    // Saves killed between their write and their rename leave temporary files behind.
    for (const auto& dir : {config::app_data_dir() / "config", config::models_dir()})
        for (const auto& left : util::remove_replace_leftovers(dir))
            config::log_info("APP", "removed leftover " + left.string());

    if (!diagnostics::crash_reports_enabled())
        config::log_info("SENTRY", "crash reports disabled by user setting, skipping sentry init");
    else
        diagnostics::init_crash_reporting();

    static app::AppState state;
    config::Settings settings = config::load_settings();
    if (std::string token = config::load_auth_token(); !token.empty()) {
        auth::run_preflight(std::move(token), app::command_sender_of(state.link));
        settings = config::load_settings();
    }
    ipc::set_session_minter(*state.link, auth::mint_fresh_session);

    const std::uint16_t port = ipc::pick_free_port().value_or(ipc::FALLBACK_PORT);
    ipc::set_ipc_url(*state.link, "ws://127.0.0.1:" + std::to_string(port));

    config::log_info("APP", "starting");
    config::log_info("CONFIG", "language=" + settings.language + ", overlay=" + (settings.overlay ? "true" : "false") +
                                   ", provider=" + settings.provider + ", audio_input=" + settings.audio.input_device +
                                   ", audio_output=" + settings.audio.output_device);

    const app::SetupValues values{settings.audio.chosen_input(), settings.audio.chosen_output(),
                                  settings.audio.capture_mode, settings.audio.channels, port};

    auto context = build_context_on_thread();
    if (!context) {
        std::fprintf(stderr, "error while creating the Tessivane application context\n");
        end_process(101);
    }
    auto built = shell::Desktop::create(std::move(*context));
    if (!built) {
        std::fprintf(stderr, "failed to build Tessivane desktop: %s\n", built.error().c_str());
        end_process(1);
    }
    // Held for the run; the work that outlives its caller keeps a share of it.
    const std::shared_ptr<shell::Desktop> desktop_owner = std::move(built.value());
    shell::Desktop& desktop = *desktop_owner;

    instance->listen([&desktop](const shell::SecondStart& start) { app::on_second_instance(desktop, start); });

    auto shortcuts = shell::make_x11_global_shortcuts(
        [&desktop](const shell::Chord& chord, shell::KeyState key_state) {
            app::on_global_shortcut(desktop, chord, key_state);
        });
    if (shortcuts) app::set_global_shortcuts(shortcuts.value().get());

    app::Dispatcher dispatcher(desktop, &state);
    app::register_all(dispatcher);
    desktop.set_command_handler([&dispatcher](shell::Invocation& inv) { return dispatcher.invoke(inv); });
    desktop.set_exit_handler([&desktop] { app::on_exit_requested(desktop, state); });
    // A page's title is how it reports a start that failed before its bridge worked.
    desktop.set_page_title_handler([](std::string_view label, std::string_view title) {
        config::frontend_log("[" + std::string(label) + "] page title: " + std::string(title));
    });
    desktop.set_log_handler([](std::string_view message) { config::log_error("SHELL", message); });
    // The overlay draws the subtitle events as one picture: a backlog of them is thinned.
    desktop.set_event_stream({"subtitle", "hide-subtitle"}, overlay::thin_subtitle_stream);

#ifdef TESSIVANE_BENCH_NO_SETUP_PAUSES
    // The benchmark's build of the program without the setup hook's two pauses, to show their cost.
    const app::SetupTimings timings{std::chrono::milliseconds{0}, std::chrono::milliseconds{0}};
#else
    const app::SetupTimings timings;
#endif
    // The event loop runs here: no settings save on it may wait for another process.
    config::set_interface_thread();
    const int status =
        desktop.run([&values, &timings](shell::Desktop& d) { return app::setup_hook(d, state, values, timings); });
    end_process(status);
}
