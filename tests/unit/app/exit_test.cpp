// The shell's exit request: the backend is stopped and the exit is not held by a geometry save
// that cannot finish.
#include "app/exit.hpp"

#include "config/store.hpp"
#include "support/app_env.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace {

bool alive(pid_t pid) { return process::process_alive(pid); }

TEST(ExitRequest, StopsTheBackendAndDoesNotWaitForEverOnTheGeometrySave) {
    support::TempAppData appdata;
    fake::FakeShell shell;
    shell.add_window("overlay")->visible = true;
    shell.add_window("settings")->position = {123, 45};
    app::AppState state;
    auto child = process::spawn({"sleep", {"60"}});
    ASSERT_TRUE(child.ok()) << child.error();
    const pid_t pid = child->pid();
    state.backend->child = std::move(child.value());

    // Someone holds the settings lock for good: the geometry save cannot write.
    auto held = config::lock_settings();
    const auto started = std::chrono::steady_clock::now();
    app::on_exit_requested(shell, state, {300ms, 10s});
    const auto took = std::chrono::steady_clock::now() - started;
    held.unlock();
    // Let the late save finish inside this test's application folder: the panel's place is the
    // last thing it writes. Ending before that would let it write into the real application
    // folder once this test's folder is gone.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (config::load_settings().settings_panel.x != 123 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(config::load_settings().settings_panel.x, 123);

    EXPECT_LT(took, 9s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(state.backend->child.has_value());
    const auto app_log = support::log_messages(appdata.app_dir(), "APP");
    std::string seen;
    for (const auto& m : app_log) seen += "\n  " + m;
    ASSERT_EQ(app_log.size(), 3u) << "APP records:" << seen;
    EXPECT_EQ(app_log[0], "exit requested, cleaning up python backend");
    EXPECT_EQ(app_log[1], "window geometry save did not finish in time; exiting without it");
    EXPECT_EQ(app_log[2], "killing python backend pid=" + std::to_string(pid));

    // A second request while (or after) the first ran does nothing.
    app::on_exit_requested(shell, state, {300ms, 10s});
    EXPECT_EQ(support::log_messages(appdata.app_dir(), "APP").size(), 3u);
}

}  // namespace
