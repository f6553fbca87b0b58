// Registration of the two shortcuts from the settings, the press handler and save_shortcuts.
#include "app/shortcuts.hpp"

#include "config/store.hpp"
#include "support/app_env.hpp"
#include "support/app_fake_hotkeys.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>

namespace {

class ShortcutsTest : public ::testing::Test {
protected:
    void SetUp() override { app::set_global_shortcuts(&facility); }
    void TearDown() override { app::set_global_shortcuts(nullptr); }

    void store_section(nlohmann::json section) {
        auto lock = config::lock_settings();
        auto s = config::read_settings_file();
        s.extra["shortcuts"] = std::move(section);
        ASSERT_TRUE(config::write_settings_file(s).ok());
    }
    std::vector<std::string> hotkey_log() { return support::log_messages(appdata.app_dir(), "HOTKEY"); }
    shell::Hotkey hotkey(const char* text) { return shell::parse_hotkey(text).value(); }

    support::TempAppData appdata;
    fake::FakeShell shell;
    fake::FakeShortcuts facility;
};

TEST_F(ShortcutsTest, RegistersTheDefaultsAndLogsEach) {
    ASSERT_TRUE(app::register_global_shortcuts(shell).ok());
    ASSERT_EQ(facility.registered.size(), 2u);
    EXPECT_EQ(facility.registered[0].text, "Ctrl+Shift+S");
    EXPECT_EQ(facility.registered[1].text, "Ctrl+Shift+L");
    EXPECT_EQ(hotkey_log(), (std::vector<std::string>{"registered 'Ctrl+Shift+S' for ToggleOverlay",
                                                      "registered 'Ctrl+Shift+L' for ToggleLock"}));
}

TEST_F(ShortcutsTest, EachFailureIsLoggedAndListedWithoutStoppingTheOther) {
    store_section({{"toggle_overlay", "S"}, {"toggle_lock", "ctrl+shift+l"}});
    facility.taken = {"Ctrl+Shift+L"};
    facility.fail_unregister = true;

    auto r = app::register_global_shortcuts(shell);

    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "ToggleOverlay 'S': invalid shortcut 'S': at least one modifier (Ctrl/Shift/Alt/Super) is "
              "required; ToggleLock 'Ctrl+Shift+L' is unavailable: taken by another client");
    EXPECT_EQ(hotkey_log(),
              (std::vector<std::string>{
                  "unregister_all failed (ignored): no display",
                  "skip shortcut 'S': invalid shortcut 'S': at least one modifier (Ctrl/Shift/Alt/Super) is required",
                  "register 'Ctrl+Shift+L' failed (conflict or unsupported): taken by another client"}));
    std::lock_guard lock(app::HOTKEY_ACTIONS.mu);
    EXPECT_TRUE(app::HOTKEY_ACTIONS.actions.empty());
}

TEST_F(ShortcutsTest, PressRunsTheActionOnceAndReleaseNothing) {
    ASSERT_TRUE(app::register_global_shortcuts(shell).ok());
    auto lock = hotkey("Ctrl+Shift+L");
    app::on_global_shortcut(shell, lock, shell::KeyState::Pressed);
    app::on_global_shortcut(shell, lock, shell::KeyState::Released);
    EXPECT_TRUE(config::load_settings().window_locked);
    app::on_global_shortcut(shell, hotkey("Ctrl+Alt+L"), shell::KeyState::Pressed);  // not registered
    app::on_global_shortcut(shell, lock, shell::KeyState::Pressed);
    EXPECT_FALSE(config::load_settings().window_locked);
    auto changed = shell.events("lock-changed");
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].payload, true);
    EXPECT_EQ(changed[1].payload, false);

    auto overlay = shell.add_window("overlay");
    overlay->visible = true;
    app::on_global_shortcut(shell, hotkey("Ctrl+Shift+S"), shell::KeyState::Pressed);
    EXPECT_FALSE(overlay->visible);
}

TEST_F(ShortcutsTest, SaveShortcutsValidatesThenSavesNormalisedAndRegisters) {
    auto same = app::save_shortcuts(shell, "ctrl+shift+s", "Ctrl + Shift + S");
    EXPECT_EQ(same.error(), "toggle overlay and toggle lock use the same shortcut 'Ctrl+Shift+S'");
    EXPECT_EQ(config::load_settings().extra.count("shortcuts"), 0u);
    EXPECT_TRUE(facility.registered.empty());

    EXPECT_EQ(app::save_shortcuts(shell, "Ctrl+", "Alt+K").error(), "invalid shortcut 'Ctrl+': empty segment");
    EXPECT_EQ(app::save_shortcuts(shell, "Alt+K", "K").error(),
              "invalid shortcut 'K': at least one modifier (Ctrl/Shift/Alt/Super) is required");

    facility.taken = {"Super+Alt+K"};
    auto saved = app::save_shortcuts(shell, "alt+o", "cmd+option+k");
    EXPECT_EQ(saved.error(), "ToggleLock 'Super+Alt+K' is unavailable: taken by another client");
    EXPECT_EQ(config::load_settings().extra["shortcuts"],
              (nlohmann::json{{"toggle_lock", "Super+Alt+K"}, {"toggle_overlay", "Alt+O"}}));
    ASSERT_EQ(facility.registered.size(), 1u);
    EXPECT_EQ(facility.registered[0].text, "Alt+O");
}

}  // namespace
