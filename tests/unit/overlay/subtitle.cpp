// The "subtitle" payload, one delivery per subtitle, and the hide timers on a fake clock.
#include "overlay/overlay.hpp"
#include "support/fake_shell.hpp"

#include "config/store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Subtitles go out through a fake shell whose clock moves only by advance(), so the tests of hide
// delays need no real waiting. The delay itself comes from a real settings file in a directory per
// test.
class OverlaySubtitle : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("tessivane-overlay-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        ::setenv("APPDATA", dir.c_str(), 1);
        overlay_window = shell.add_window("overlay");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Changes the delay in the settings file under the settings lock, keeping the other settings.
    // It applies to subtitles sent afterwards; a timer already running keeps its time.
    void set_hide_delay(std::uint32_t ms) {
        auto lock = config::lock_settings();
        config::Settings s = config::read_settings_file();
        s.subtitle_style.hide_delay_ms = ms;
        ASSERT_TRUE(config::write_settings_file(s).ok());
    }
    void subtitle(std::string text) { overlay::emit_subtitle(shell, overlay::Subtitle{std::move(text), true}); }
    // Counts the hide events sent since the start or the last clear_events().
    size_t hides() { return shell.events("hide-subtitle").size(); }

    std::filesystem::path dir;
    // Held as the program holds its shell: the hide timers keep a weak share of it.
    std::shared_ptr<fake::FakeShell> shell_owner = std::make_shared<fake::FakeShell>();
    // Binds to the object shell_owner creates, so shell_owner has to be declared first: members
    // are initialised in the order of declaration.
    fake::FakeShell& shell = *shell_owner;
    std::shared_ptr<fake::FakeWindow> overlay_window;
};

// Absent optionals leave their key out, while an empty string is still sent: "translated" appears
// as "" in the second payload. source and is_final are present in both, even when the source is
// empty.
TEST_F(OverlaySubtitle, PayloadCarriesOnlyWhatWasGiven) {
    EXPECT_EQ(overlay::subtitle_payload({"", false, std::nullopt, "de"}),
              (json{{"source", ""}, {"is_final", false}, {"delta", "de"}}));
    EXPECT_EQ(overlay::subtitle_payload({"hi", true, "", std::nullopt, "u1", "en"}),
              (json{{"source", "hi"}, {"is_final", true}, {"translated", ""}, {"utterance_id", "u1"}, {"language", "en"}}));
}

// The limit counts characters, not bytes: the three-byte text keeps SUBTITLE_TEXT_MAX * 3 bytes,
// the ASCII one SUBTITLE_TEXT_MAX. It holds for source, translation and delta alike.
TEST_F(OverlaySubtitle, LongTextsAreCutAtACharacterBoundary) {
    const std::string han = "\xe5\xad\x97";  // one character, three bytes
    std::string long_han;
    for (size_t i = 0; i < overlay::SUBTITLE_TEXT_MAX + 5; ++i) long_han += han;
    const std::string long_ascii(overlay::SUBTITLE_TEXT_MAX * 3, 'a');
    auto p = overlay::subtitle_payload({long_han, true, long_ascii, long_han, "u1", "zh"});
    EXPECT_EQ(p["source"].get<std::string>().size(), overlay::SUBTITLE_TEXT_MAX * han.size());
    EXPECT_EQ(p["translated"], std::string(overlay::SUBTITLE_TEXT_MAX, 'a'));
    EXPECT_EQ(p["delta"], p["source"]);
    EXPECT_EQ(p["utterance_id"], "u1");
    // A text of exactly the limit passes uncut.
    EXPECT_EQ(overlay::subtitle_payload({std::string(overlay::SUBTITLE_TEXT_MAX, 'b'), true})["source"],
              std::string(overlay::SUBTITLE_TEXT_MAX, 'b'));
}

TEST_F(OverlaySubtitle, EachSubtitleReachesThePagesOnce) {
    set_hide_delay(0);
    subtitle("final line");
    auto got = shell.events("subtitle");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, (json{{"source", "final line"}, {"is_final", true}}));
    // Sending does not depend on the overlay window: the event still goes out once after the
    // window is removed.
    shell.remove_window("overlay");
    subtitle("again");
    EXPECT_EQ(shell.events("subtitle").size(), 2u);
}

TEST_F(OverlaySubtitle, OnlyTheLatestTimerHides) {
    // The first subtitle's timer is due at 3 s, the second's at 1 + 3 = 4 s. A newer subtitle
    // makes the older timer stale, otherwise "b" would vanish after 2 s.
    set_hide_delay(3000);
    subtitle("a");
    shell.advance(1s);
    subtitle("b");
    shell.advance(2s);  // 3 s: the first timer wakes and does nothing
    EXPECT_EQ(hides(), 0u);
    shell.advance(999ms);
    EXPECT_EQ(hides(), 0u);
    shell.advance(1ms);  // 4 s
    EXPECT_EQ(hides(), 1u);
    shell.advance(10s);
    EXPECT_EQ(hides(), 1u);
    EXPECT_EQ(shell.events("hide-subtitle")[0].payload, json(nullptr));
}

// Both 0 and the largest 32-bit value mean that the subtitle stays.
TEST_F(OverlaySubtitle, NeverHidingDelaysArmNothingAndStopOlderTimers) {
    for (std::uint32_t never : {0u, 4294967295u}) {
        SCOPED_TRACE(never);
        shell.clear_events();
        set_hide_delay(500);
        subtitle("a");
        set_hide_delay(never);
        subtitle("b");
        // The one timer left belongs to "a". The second subtitle armed none, but it still made
        // that timer stale, so an hour later nothing has been hidden.
        EXPECT_EQ(shell.pending_timers(), 1u);
        shell.advance(1h);
        EXPECT_EQ(hides(), 0u);
    }
}

TEST_F(OverlaySubtitle, NoHideWithoutTheOverlayWindow) {
    set_hide_delay(100);
    subtitle("a");
    // The window is looked for when the timer fires, not when it is armed, so removing it in
    // between suppresses the hide.
    shell.remove_window("overlay");
    shell.advance(1s);
    EXPECT_EQ(hides(), 0u);
}

}  // namespace
