// The two windows under Xvfb + openbox: their X11 flags, the overlay shown without focus and the
// settings window hidden; placement, geometry saves and close requests with the real desktop.
#include "harness.hpp"

#include "app/window_commands.hpp"
#include "app/window_geometry.hpp"
#include "config/store.hpp"
#include "config/updaters.hpp"
#include "overlay/overlay.hpp"

#include <cstdlib>
#include <filesystem>
#include <regex>

using namespace std::chrono_literals;
using harness::run;

namespace {

// One reading of a window by xwininfo. A number stays at -1, and mapped at false, when the tool's
// output lacks it, as for a window that no longer exists.
struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
    bool mapped = false;
};

Geometry geometry(const std::string& xid) {
    std::string info = run("xwininfo -id " + xid + " 2>/dev/null");
    Geometry g;
    std::smatch m;
    // Takes the first number after "key:", with an optional minus sign: "Absolute upper-left X:
    // 460" gives 460. The match refers into info, which therefore has to stay unchanged while m is
    // used.
    auto number = [&](const char* key) {
        std::regex re(std::string(key) + R"(:\s+(-?\d+))");
        return std::regex_search(info, m, re) ? std::stoi(m[1]) : -1;
    };
    g.x = number("Absolute upper-left X");
    g.y = number("Absolute upper-left Y");
    g.width = number("Width");
    g.height = number("Height");
    // A hidden window is listed with another map state, and a failed xwininfo prints none, so both
    // read as not mapped.
    g.mapped = info.find("IsViewable") != std::string::npos;
    return g;
}

// Gives each test an empty application folder, while the desktop and its windows are shared by all
// of them. Window positions, visibility and handlers therefore carry over from one test to the
// next unless the test resets them.
class ShellWindows : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("tessivane-windows-" + std::to_string(::getpid()));
        // The name depends only on the process id, so each test of this run uses the same path and
        // must clear what an earlier one left.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        ::setenv("APPDATA", dir.c_str(), 1);
        // The first call creates the desktop, so it comes after the folder exists and APPDATA
        // points at it.
        harness::wait_pages_ready();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(ShellWindows, FlagsAtStart) {
    std::string overlay = harness::xid("overlay"), settings = harness::xid("settings");
    ASSERT_FALSE(overlay.empty());
    ASSERT_FALSE(settings.empty());
    // The window manager sets these states in its own time, so the test polls for one and then
    // reads the property again for the rest.
    ASSERT_TRUE(harness::pump_until([&] {
        return run("xprop -id " + overlay + " _NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos;
    })) << run("xprop -id " + overlay);
    std::string state = run("xprop -id " + overlay + " _NET_WM_STATE");
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    // Motif hints: flags, functions, decorations (0: none).
    std::string motif = run("xprop -id " + overlay + " _MOTIF_WM_HINTS");
    // Flags 0x2 say that only the decorations field counts, so the functions field may hold any
    // value and decorations must be 0.
    EXPECT_TRUE(std::regex_search(motif, std::regex(R"(= 0x2, 0x[0-9a-f]+, 0x0)"))) << motif;
    // A 32-bit visual has room for an alpha channel beside the colours, which transparency needs.
    EXPECT_NE(run("xwininfo -id " + overlay).find("Depth: 32"), std::string::npos) << "not transparent";
    EXPECT_NE(run("xprop -id " + overlay + " _NET_WM_ICON").find("Icon (32 x 32)"), std::string::npos);
    EXPECT_TRUE(geometry(overlay).mapped);
    EXPECT_FALSE(geometry(settings).mapped);
    // Openbox focuses new windows that ask for it; the overlay must not.
    harness::pump_for(500ms);
    std::string active = run("xprop -root _NET_ACTIVE_WINDOW");
    std::smatch m;
    // When the output names no window there is nothing to compare. xprop prints hexadecimal and
    // xid() gives decimal, so both become numbers first: 0x1400003 equals 20971523.
    if (std::regex_search(active, m, std::regex(R"(0x[0-9a-f]+)"))) {
        EXPECT_NE(std::stoull(m[0], nullptr, 16), std::stoull(overlay)) << active;
    }
    EXPECT_EQ(run("xprop -id " + settings + " _NET_WM_NAME"), "_NET_WM_NAME(UTF8_STRING) = \"设置\"\n");
}

TEST_F(ShellWindows, FreshProfilePlacesTheOverlayAndMovesAreSaved) {
    auto& desk = harness::desktop();
    std::string overlay = harness::xid("overlay");
    // The folder is empty here, so the position and size awaited below come from the defaults and
    // not from a saved profile.
    overlay::show_overlay_window(desk);
    ASSERT_TRUE(harness::pump_until([&] {
        Geometry g = geometry(overlay);
        return g.x == 460 && g.y == 880 && g.width == 1000 && g.height == 120;
    })) << run("xwininfo -id " + overlay);

    auto window = desk.window("overlay");
    auto saves = std::make_shared<app::GeometrySaves>();
    window->on_event([&desk, saves, window](shell::WindowEvent& e) { app::on_overlay_window_event(desk, saves, window, e); });
    harness::pump_for(400ms);  // past the throttle of any earlier save
    run("xdotool windowmove " + overlay + " 300 200");
    // Reads the settings back from disk on each pass, so it passes only once the handler's save
    // has reached the file.
    ASSERT_TRUE(harness::pump_until([] {
        auto s = config::load_settings().subtitle_style;
        return s.position_x == 300 && s.position_y == 200;
    }, 10s)) << "the move was not saved";

    // With the window locked the next move must leave the saved position alone.
    ASSERT_TRUE(config::save_window_locked(true).ok());
    harness::pump_for(400ms);
    run("xdotool windowmove " + overlay + " 100 100");
    // Waiting for the move itself shows that it took place; otherwise an unchanged setting could
    // just mean that nothing had moved yet.
    ASSERT_TRUE(harness::pump_until([&] { return geometry(overlay).x == 100; }));
    harness::pump_for(800ms);  // also past the deferred save
    EXPECT_EQ(config::load_settings().subtitle_style.position_x, 300);
    // The window outlives this test, so the handler is taken off before the next one installs its
    // own.
    window->on_event(nullptr);
    ASSERT_TRUE(config::save_window_locked(false).ok());
}

TEST_F(ShellWindows, ClosingTheSettingsWindowHidesItAndEmitsSettingsClosed) {
    auto& desk = harness::desktop();
    std::string settings = harness::xid("settings");
    auto window = desk.window("settings");
    auto saves = std::make_shared<app::GeometrySaves>();
    window->on_event([&desk, saves, window](shell::WindowEvent& e) { app::on_settings_window_event(desk, saves, window, e); });
    overlay::show_overlay_window(desk);
    ASSERT_TRUE(app::open_settings_panel(desk).ok());
    ASSERT_TRUE(harness::pump_until([&] { return geometry(settings).mapped; }));
    harness::pump_for(300ms);
    // Drops earlier "settingsClosed" records so that the counts below start from zero.
    harness::clear_reports();

    // A close request through the window manager, as its close button sends it.
    run("xdotool windowactivate --sync " + settings + " key --clearmodifiers alt+F4");
    ASSERT_TRUE(harness::pump_until([&] { return !geometry(settings).mapped; }, 15s)) << "the window was not hidden";
    // geometry() also reads a destroyed window as not mapped, so this check is what tells hiding
    // from destroying.
    ASSERT_TRUE(desk.window("settings")) << "the window was destroyed";
    EXPECT_NE(config::load_settings().settings_panel.width, 0u) << "geometry not saved";
    // One event reaches the listeners of both pages, which makes two reports. After the extra
    // pumping the count must still be exactly 2; a second emit would have raised it to 4.
    ASSERT_TRUE(harness::pump_until([] { return harness::reports("settingsClosed").size() >= 2; }));
    harness::pump_for(300ms);
    EXPECT_EQ(harness::reports("settingsClosed").size(), 2u);
    window->on_event(nullptr);
}

}  // namespace
