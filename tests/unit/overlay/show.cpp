// show_overlay_window against a fake shell: which placement, the saved migration, the operations.
#include "overlay/overlay.hpp"
#include "support/fake_shell.hpp"

#include "config/store.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

// Runs show_overlay_window against a real settings file in a directory of its own. The directory
// name holds the process id and the test name, so tests running in parallel processes do not share
// settings.
class OverlayShow : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("tessivane-show-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        ::setenv("APPDATA", dir.c_str(), 1);
        // Two monitors side by side, covering x from 0 to 1920 and from 1920 to 3840.
        shell.monitor_list = {fake::monitor(0, 0, 1920, 1080, 1.0), fake::monitor(1920, 0, 1920, 1080, 1.0)};
        win = shell.add_window("overlay");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // The settings lock is held over the read and the write, so the fields not set here are
    // carried over from the file.
    void save(std::int32_t x, std::int32_t y, bool migrated) {
        auto lock = config::lock_settings();
        config::Settings s = config::read_settings_file();
        s.subtitle_style.position_x = x;
        s.subtitle_style.position_y = y;
        s.subtitle_style.position_migrated = migrated;
        ASSERT_TRUE(config::write_settings_file(s).ok());
    }

    std::filesystem::path dir;
    fake::FakeShell shell;
    std::shared_ptr<fake::FakeWindow> win;
};

TEST_F(OverlayShow, FreshProfileGoesToTheDefaultPlaceAndIsMigrated) {
    overlay::show_overlay_window(shell);
    EXPECT_EQ(win->position.x, 460);
    EXPECT_EQ(win->position.y, 880);
    EXPECT_EQ(win->size.width, 1000u);
    EXPECT_EQ(win->size.height, 120u);
    EXPECT_TRUE(win->visible);
    EXPECT_TRUE(win->always_on_top);
    EXPECT_FALSE(win->ignore_cursor);
    ASSERT_TRUE(win->webview_background);
    EXPECT_EQ(win->webview_background->a, 1);
    // Size and position come before show, so that the window does not appear elsewhere and then
    // jump. The always-on-top call comes after show.
    const std::vector<std::string> order{"set_size", "set_position", "native_handle", "set_native_frame_topmost",
                                         "set_ignore_cursor_events", "set_background_color",
                                         "set_webview_background_color", "show", "set_always_on_top"};
    EXPECT_EQ(win->calls, order);
    config::Settings s = config::load_settings();
    // The file gets -32000 for both coordinates, not the 460, 880 the window was given, so the
    // computed place is not stored as if the user had chosen it.
    EXPECT_EQ(s.subtitle_style.position_x, -32000);
    EXPECT_EQ(s.subtitle_style.position_y, -32000);
    EXPECT_TRUE(s.subtitle_style.position_migrated);
}

TEST_F(OverlayShow, SavedPlaceOnAGoneMonitorMovesToThePrimary) {
    // No monitor reaches x = 5000, so the primary takes the window: x is limited to 1920 - 1000 =
    // 920, while y = 500 fits as it is. The later 2000, 100 lies inside the second monitor and
    // stays.
    save(5000, 500, true);
    overlay::show_overlay_window(shell);
    EXPECT_EQ(win->position.x, 920);
    EXPECT_EQ(win->position.y, 500);
    save(2000, 100, true);
    overlay::show_overlay_window(shell);
    EXPECT_EQ(win->position.x, 2000);
}

TEST_F(OverlayShow, FailuresDoNotStopTheLaterSteps) {
    // Failures early, in the middle and in the monitor query together: the window must still be
    // shown and put on top.
    win->failing = {"set_size", "set_position", "set_background_color"};
    win->handle.reset();
    shell.primary_fails = true;
    overlay::show_overlay_window(shell);
    EXPECT_TRUE(win->visible);
    EXPECT_TRUE(win->always_on_top);
    EXPECT_FALSE(win->webview_background);  // only after the window's own colour was set
    // The native frame step needs the native handle, which was reset above, so it is left out.
    EXPECT_FALSE(win->native_frame);
}

}  // namespace
