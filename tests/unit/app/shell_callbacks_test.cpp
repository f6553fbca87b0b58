// The tray menu's entries and actions, and the running instance's answer to a second start.
#include "app/second_instance.hpp"
#include "app/tray.hpp"

#include "support/app_env.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>

namespace {

// Drives the tray menu handler and the second-start handler against a fake shell whose windows
// record the calls made on them. The ids in the first test are the strings that on_tray_menu_event
// later receives; the separators have an empty id and label. Windows are added under the names
// "overlay" and "settings" before a handler runs, and the outcome is read from window flags, call
// lists, emitted events and the log in a temporary data folder.
TEST(TrayMenu, EntriesInOrderWithTwoSeparators) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : app::tray_menu_entries()) got.emplace_back(e.id, e.label);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"toggle_overlay", "显示/隐藏字幕"},
                                                                     {"", ""},
                                                                     {"open_settings", "打开设置"},
                                                                     {"", ""},
                                                                     {"quit", "退出 Tessivane"}}));
    EXPECT_STREQ(app::TRAY_TOOLTIP, "Tessivane 字幕助手");
}

TEST(TrayMenu, ItemsToggleTheOverlayAndOpenTheSettings) {
    support::TempAppData appdata;
    fake::FakeShell shell;
    app::AppState state;
    auto overlay = shell.add_window("overlay");
    auto settings = shell.add_window("settings");
    shell.monitor_list = {fake::monitor(0, 0, 1920, 1080, 1.0)};
    overlay->monitor = shell.monitor_list[0];

    overlay->visible = true;
    app::on_tray_menu_event(shell, state, "toggle_overlay");
    EXPECT_FALSE(overlay->visible);
    app::on_tray_menu_event(shell, state, "toggle_overlay");
    EXPECT_TRUE(overlay->visible);

    app::on_tray_menu_event(shell, state, "open_settings");
    EXPECT_TRUE(settings->visible);
    EXPECT_EQ(shell.events("settingsOpened").size(), 1u);

    // Drops the settingsOpened event of the step above, so the empty check below speaks for the
    // unknown id alone.
    shell.clear_events();
    app::on_tray_menu_event(shell, state, "nope");
    EXPECT_TRUE(shell.events().empty());
}

TEST(SecondInstance, RestoresAndFocusesTheSettingsAndShowsTheOverlay) {
    support::TempAppData appdata;
    fake::FakeShell shell;
    auto overlay = shell.add_window("overlay");
    auto settings = shell.add_window("settings");
    settings->minimized = true;
    settings->position = {700, 300};

    app::on_second_instance(shell, {{"tessivane", "--anything"}, "/elsewhere"});

    // Call lists are compared whole, so an extra call or a changed order fails too; the overlay is
    // shown without a focus call.
    EXPECT_EQ(settings->calls, (std::vector<std::string>{"show", "unminimize", "set_focus"}));
    EXPECT_EQ(overlay->calls, (std::vector<std::string>{"show"}));
    EXPECT_EQ(settings->position.x, 700);
    EXPECT_TRUE(shell.events("settingsOpened").empty());
    EXPECT_EQ(support::log_messages(appdata.app_dir(), "APP"),
              std::vector<std::string>{"second instance detected; focusing existing windows"});

    // Failing windows are ignored, and missing ones are skipped.
    settings->failing = {"show", "unminimize", "set_focus"};
    // From here on the calls pass simply by returning. The failing run comes first because it
    // needs both windows present.
    app::on_second_instance(shell, {});
    shell.remove_window("settings");
    shell.remove_window("overlay");
    app::on_second_instance(shell, {});
}

}  // namespace
