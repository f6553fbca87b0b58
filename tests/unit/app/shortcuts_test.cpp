// Registration of the two shortcuts from the settings, the press handler and save_shortcuts.
#include "app/shortcuts.hpp"

#include "config/store.hpp"
#include "util/fs.hpp"
#include "support/app_env.hpp"
#include "support/app_fake_hotkeys.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>

namespace {

// Follows the two shortcuts from the settings file to the grabs and back.
// register_global_shortcuts reads the stored section and takes the grabs through the facility,
// on_global_shortcut runs the action of a pressed chord, and save_shortcuts checks a new pair,
// writes it and registers it. A press therefore has an effect only after a registration, and
// recording suspends the grabs in between. Failures come back joined in one error text, while the
// HOTKEY log gets a record for each.
#define RULE "a global shortcut needs two of Ctrl, Alt, Shift and Super, or Super with a key, or one of F13-F24 alone"

// GoogleTest builds a new fixture object for each test, so the data folder, the fake shell and the
// list of grabs start afresh. What outlives a test is the app's global state, the facility pointer
// included.
class ShortcutsTest : public ::testing::Test {
protected:
    void SetUp() override { app::set_global_shortcuts(&facility); }
    // The app was given the address of a fixture member, so the pointer has to be cleared before
    // the fixture is destroyed, which happens right after this.
    void TearDown() override { app::set_global_shortcuts(nullptr); }

    // Writes the section directly, past the checks of save_shortcuts, so that a test can store
    // text the rule refuses. The settings lock spans the read and the write, which keeps another
    // holder of the lock from changing the file in between.
    void store_section(nlohmann::json section) {
        auto lock = config::lock_settings();
        auto s = config::read_settings_file();
        s.extra["shortcuts"] = std::move(section);
        // A failed ASSERT leaves just this helper; the calling test carries on.
        ASSERT_TRUE(config::write_settings_file(s).ok());
    }
    std::vector<std::string> hotkey_log() { return support::log_messages(appdata.app_dir(), "HOTKEY"); }
    // Takes value() without a check, so the text must be one the parser accepts.
    shell::Chord chord(const char* text) { return app::parse_shortcut_chord(text).value().chord; }

    // Declared ahead of the shell and the facility, and so destroyed after them.
    support::TempAppData appdata;
    // Held as the program holds its shell: the lock's save keeps a share of it.
    std::shared_ptr<fake::FakeShell> shell_owner = std::make_shared<fake::FakeShell>();
    // Must stay below shell_owner: members are initialised in declaration order, and this one
    // dereferences it.
    fake::FakeShell& shell = *shell_owner;
    fake::FakeShortcuts facility;
};

// Nothing is stored, so both defaults apply. The overlay toggle is registered before the lock
// toggle, and the later tests index the list of grabs by that order.
TEST_F(ShortcutsTest, RegistersTheDefaultsAndLogsEach) {
    ASSERT_TRUE(app::register_global_shortcuts(shell).ok());
    ASSERT_EQ(facility.registered.size(), 2u);
    EXPECT_EQ(facility.registered[0], chord("Ctrl+Shift+S"));
    EXPECT_EQ(facility.registered[1], chord("Ctrl+Shift+L"));
    EXPECT_EQ(hotkey_log(), (std::vector<std::string>{"registered 'Ctrl+Shift+S' for ToggleOverlay",
                                                      "registered 'Ctrl+Shift+L' for ToggleLock"}));
}

TEST_F(ShortcutsTest, EachFailureIsLoggedAndListedWithoutStoppingTheOther) {
    store_section({{"toggle_overlay", "Ctrl+Alt+O"}, {"toggle_lock", "ctrl+shift+l"}});
    // The entries are normalised texts: the stored "ctrl+shift+l" is refused through
    // "Ctrl+Shift+L".
    facility.taken = {"Ctrl+Alt+O", "Ctrl+Shift+L"};
    // Makes the release of earlier grabs fail too; that is logged but does not enter the returned
    // error.
    facility.fail_unregister = true;

    auto r = app::register_global_shortcuts(shell);

    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              "ToggleOverlay 'Ctrl+Alt+O' is unavailable: taken by another client"
              "; ToggleLock 'Ctrl+Shift+L' is unavailable: taken by another client");
    EXPECT_EQ(hotkey_log(),
              (std::vector<std::string>{
                  "unregister_all failed (ignored): no display",
                  "register 'Ctrl+Alt+O' failed (conflict or unsupported): taken by another client",
                  "register 'Ctrl+Shift+L' failed (conflict or unsupported): taken by another client"}));
    // A refused grab must leave no action behind, or the table would list a chord the program does
    // not hold.
    std::lock_guard lock(app::HOTKEY_ACTIONS.mu);
    EXPECT_TRUE(app::HOTKEY_ACTIONS.actions.empty());
}

TEST_F(ShortcutsTest, PressRunsTheActionOnceAndReleaseNothing) {
    ASSERT_TRUE(app::register_global_shortcuts(shell).ok());
    auto lock = chord("Ctrl+Shift+L");
    app::on_global_shortcut(shell, lock, shell::KeyState::Pressed);
    // If the release ran the action as well, the lock would go on and straight off again, and the
    // check below would read false.
    app::on_global_shortcut(shell, lock, shell::KeyState::Released);
    shell.advance(std::chrono::nanoseconds(0));  // the lock's save runs on a thread of its own
    EXPECT_TRUE(config::load_settings().window_locked);
    app::on_global_shortcut(shell, chord("Ctrl+Alt+L"), shell::KeyState::Pressed);  // not registered
    app::on_global_shortcut(shell, lock, shell::KeyState::Pressed);
    shell.advance(std::chrono::nanoseconds(0));
    EXPECT_FALSE(config::load_settings().window_locked);
    // Three presses and one release gave two events: the unregistered chord and the release
    // emitted none.
    auto changed = shell.events("lock-changed");
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0].payload, true);
    EXPECT_EQ(changed[1].payload, false);

    auto overlay = shell.add_window("overlay");
    overlay->visible = true;
    app::on_global_shortcut(shell, chord("Ctrl+Shift+S"), shell::KeyState::Pressed);
    EXPECT_FALSE(overlay->visible);
}

TEST_F(ShortcutsTest, SaveShortcutsValidatesThenSavesNormalisedAndRegisters) {
    // Both texts normalise to Ctrl+Shift+S, the spaces around the plus signs included. The refusal
    // comes before any write or grab.
    auto same = app::save_shortcuts(shell, "ctrl+shift+s", "Ctrl + Shift + S");
    EXPECT_EQ(same.error(), "toggle overlay and toggle lock use the same shortcut 'Ctrl+Shift+S'");
    EXPECT_EQ(config::load_settings().extra.count("shortcuts"), 0u);
    EXPECT_TRUE(facility.registered.empty());

    EXPECT_EQ(app::save_shortcuts(shell, "Ctrl+", "Alt+Shift+K").error(), "invalid shortcut 'Ctrl+': empty segment");
    // The first text is valid here, yet nothing is stored: the pair is saved whole or not at all.
    EXPECT_EQ(app::save_shortcuts(shell, "Alt+Shift+K", "Ctrl+A").error(),
              "invalid shortcut 'Ctrl+A': Ctrl with one key is what programs use for editing (Ctrl+A, Ctrl+C, Ctrl+V, "
              "Ctrl+S); " RULE);
    EXPECT_EQ(app::save_shortcuts(shell, "F5", "Alt+Shift+K").error(),
              "invalid shortcut 'F5': F1-F12 alone are other programs' keys (help, reload, full screen); " RULE);
    EXPECT_EQ(config::load_settings().extra.count("shortcuts"), 0u);

    // A grab that fails does not undo the save. Both texts reach the file, the overlay's chord is
    // held, and the error names the other, so an error from save_shortcuts does not prove that the
    // file is unchanged.
    facility.taken = {"Super+Alt+K"};
    auto saved = app::save_shortcuts(shell, "alt+shift+o", "cmd+option+k");
    EXPECT_EQ(saved.error(), "ToggleLock 'Super+Alt+K' is unavailable: taken by another client");
    EXPECT_EQ(config::load_settings().extra["shortcuts"],
              (nlohmann::json{{"toggle_lock", "Super+Alt+K"}, {"toggle_overlay", "Alt+Shift+O"}}));
    ASSERT_EQ(facility.registered.size(), 1u);
    EXPECT_EQ(facility.registered[0], chord("Alt+Shift+O"));
}

// A hand-edited file (or one an earlier version saved under a looser rule): a shortcut that
// would take keys other programs use is replaced by its default, in the file too, with a record.
TEST_F(ShortcutsTest, AStoredShortcutThatBreaksTheRuleIsReplacedByItsDefault) {
    store_section({{"toggle_overlay", "Ctrl+A"}, {"toggle_lock", "F5"}});
    // A replacement is not an error: the call succeeds once the defaults are grabbed, and the log
    // and the file tell of the change.
    ASSERT_TRUE(app::register_global_shortcuts(shell).ok());
    ASSERT_EQ(facility.registered.size(), 2u);
    EXPECT_EQ(facility.registered[0], chord("Ctrl+Shift+S"));
    EXPECT_EQ(facility.registered[1], chord("Ctrl+Shift+L"));
    EXPECT_EQ(config::load_settings().extra["shortcuts"],
              (nlohmann::json{{"toggle_lock", "Ctrl+Shift+L"}, {"toggle_overlay", "Ctrl+Shift+S"}}));
    auto log = hotkey_log();
    // The count is a lower bound because the successful grabs are logged too; the replacement
    // records come first.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "shortcut 'Ctrl+A' for ToggleOverlay replaced by its default 'Ctrl+Shift+S': invalid shortcut "
                      "'Ctrl+A': Ctrl with one key is what programs use for editing (Ctrl+A, Ctrl+C, Ctrl+V, Ctrl+S); " RULE);
    EXPECT_EQ(log[1], "shortcut 'F5' for ToggleLock replaced by its default 'Ctrl+Shift+L': invalid shortcut 'F5': "
                      "F1-F12 alone are other programs' keys (help, reload, full screen); " RULE);
}

// A hand-edited file giving one chord twice: the second is not grabbed and is named in the error;
// the file stays as it was.
TEST_F(ShortcutsTest, AStoredShortcutThatCannotBeGrabbedIsSkippedAndTheFileKept) {
    struct Row {
        nlohmann::json section;
        const char* registered;
        const char* error;
    };
    // The error quotes the lock's text as stored, "ctrl+alt+s" in the second row, but the shared
    // shortcut in the overlay's normalised spelling, CmdOrCtrl+Alt+S.
    const Row rows[] = {
        {{{"toggle_overlay", "Ctrl+Shift+S"}, {"toggle_lock", "Shift+Ctrl+S"}},
         "Ctrl+Shift+S",
         "ToggleLock 'Shift+Ctrl+S': toggle overlay and toggle lock use the same shortcut 'Ctrl+Shift+S'"},
        {{{"toggle_overlay", "CmdOrCtrl+Alt+S"}, {"toggle_lock", "ctrl+alt+s"}},
         "CmdOrCtrl+Alt+S",
         "ToggleLock 'ctrl+alt+s': toggle overlay and toggle lock use the same shortcut 'CmdOrCtrl+Alt+S'"},
    };
    for (const auto& row : rows) {
        {
            // The inner scope gives the settings lock back before the registration, which works on
            // the same settings.
            auto lock = config::lock_settings();
            auto s = config::read_settings_file();
            s.language = "en";
            s.window_locked = true;
            s.extra["theme"] = "dark";
            s.extra["shortcuts"] = row.section;
            ASSERT_TRUE(config::write_settings_file(s).ok());
        }
        // The raw text is compared later, so even a rewrite with equal values in another layout
        // would fail.
        auto before = util::read_file(config::settings_path());
        ASSERT_TRUE(before.ok());

        auto r = app::register_global_shortcuts(shell);

        ASSERT_FALSE(r.ok()) << row.section.dump();
        EXPECT_EQ(r.error(), row.error);
        // One grab in the second round as well: each registration lets go of the earlier ones
        // before it takes its own.
        ASSERT_EQ(facility.registered.size(), 1u) << row.section.dump();
        EXPECT_EQ(facility.registered[0], chord(row.registered));
        {
            std::lock_guard lock(app::HOTKEY_ACTIONS.mu);
            EXPECT_EQ(app::HOTKEY_ACTIONS.actions.size(), 1u);
        }
        EXPECT_EQ(util::read_file(config::settings_path()).value(), before.value());
        auto loaded = config::load_settings();
        EXPECT_EQ(loaded.language, "en");
        EXPECT_TRUE(loaded.window_locked);
        EXPECT_EQ(loaded.extra["theme"], "dark");
        EXPECT_EQ(loaded.extra["shortcuts"], row.section);
    }
}

// While a shortcut field records, the program's own shortcuts reach it: the grabs go, a save
// only tries its grabs, and the end of the recording takes them again.
TEST_F(ShortcutsTest, RecordingReleasesTheGrabsUntilItEnds) {
    ASSERT_TRUE(app::register_global_shortcuts(shell).ok());
    ASSERT_EQ(facility.registered.size(), 2u);

    ASSERT_TRUE(app::set_shortcut_recording(shell, true).ok());
    EXPECT_TRUE(facility.registered.empty());
    // Calls the handler directly, as if a late press still arrived; with the grabs released it
    // must not toggle the lock.
    app::on_global_shortcut(shell, chord("Ctrl+Shift+L"), shell::KeyState::Pressed);
    shell.advance(std::chrono::nanoseconds(0));
    EXPECT_FALSE(config::load_settings().window_locked);

    facility.taken = {"Ctrl+Alt+L"};
    EXPECT_EQ(app::save_shortcuts(shell, "Ctrl+Alt+O", "Ctrl+Alt+L").error(),
              "ToggleLock 'Ctrl+Alt+L' is unavailable: taken by another client");
    // Ctrl+Alt+O was free, yet its trial grab is not kept either.
    EXPECT_TRUE(facility.registered.empty());
    facility.taken.clear();
    ASSERT_TRUE(app::save_shortcuts(shell, "Ctrl+Alt+O", "Ctrl+Alt+L").ok());
    EXPECT_TRUE(facility.registered.empty());

    ASSERT_TRUE(app::set_shortcut_recording(shell, false).ok());
    ASSERT_EQ(facility.registered.size(), 2u);
    // The chords taken now are those saved during the recording, not the defaults held before it.
    EXPECT_EQ(facility.registered[0], chord("Ctrl+Alt+O"));
    EXPECT_EQ(facility.registered[1], chord("Ctrl+Alt+L"));
    app::on_global_shortcut(shell, chord("Ctrl+Alt+L"), shell::KeyState::Pressed);
    shell.advance(std::chrono::nanoseconds(0));  // the lock's save runs on a thread of its own
    EXPECT_TRUE(config::load_settings().window_locked);
    // Ending twice grabs nothing twice.
    ASSERT_TRUE(app::set_shortcut_recording(shell, false).ok());
    EXPECT_EQ(facility.registered.size(), 2u);
}

// One chord written two ways would become one grab serving only one of the two actions.
TEST_F(ShortcutsTest, SaveShortcutsRefusesOneChordWrittenTwoWays) {
    struct Row {
        const char* overlay;
        const char* lock;
        const char* error;
    };
    // The shared shortcut is named in the order typed for the overlay: option+cmd+k is reported as
    // Alt+Super+K, although the lock's text reads Super+Alt+K.
    const Row rows[] = {
        {"Ctrl+Shift+S", "Shift+Ctrl+S", "toggle overlay and toggle lock use the same shortcut 'Ctrl+Shift+S'"},
        {"Ctrl+Alt+S", "CmdOrCtrl+Alt+S", "toggle overlay and toggle lock use the same shortcut 'Ctrl+Alt+S'"},
        {"option+cmd+k", "Super+Alt+K", "toggle overlay and toggle lock use the same shortcut 'Alt+Super+K'"},
        {"F15", "f015", "toggle overlay and toggle lock use the same shortcut 'F15'"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(app::save_shortcuts(shell, row.overlay, row.lock).error(), row.error);
        // Checked in each round, so a row that saved or grabbed something is caught at once and
        // not hidden by the next.
        EXPECT_EQ(config::load_settings().extra.count("shortcuts"), 0u);
        EXPECT_TRUE(facility.registered.empty());
    }
    // The same key with different modifiers is no duplicate: F15 may stand alone, and Super+F15 is
    // another chord.
    ASSERT_TRUE(app::save_shortcuts(shell, "F15", "Super+F15").ok());
    EXPECT_EQ(config::load_settings().extra["shortcuts"],
              (nlohmann::json{{"toggle_lock", "Super+F15"}, {"toggle_overlay", "F15"}}));
}

}  // namespace
