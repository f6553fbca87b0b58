// Window commands and geometry saves against the fake shell: the panel clear of the overlay and
// kept on its monitor, saturated arithmetic, the save throttle during a drag, locks and closes.
#include "app/window_commands.hpp"
#include "app/window_geometry.hpp"
#include "app/window_placement.hpp"
#include "config/store.hpp"
#include "config/updaters.hpp"
#include "support/app_env.hpp"
#include "support/fake_shell.hpp"
#include "support/foreign_lock.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <thread>

using namespace std::chrono_literals;
using shell::Position;

namespace {

// The sides are tried in the order right, left, above, below, with a gap of 10. Right of the
// overlay at 100 gives 100 + 1000 + 10 = 1110, and 1110 + 760 = 1870 still fits in 1920. When no
// side has room the left place is used, even if it lies off the monitor: 100 - 640 - 10 = -550.
TEST(PanelClearOfOverlay, FirstSideWithRoomOnTheOverlaysMonitor) {
    constexpr auto I32_MAX = std::numeric_limits<std::int32_t>::max();
    constexpr auto U32_MAX = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        const char* what;
        // Overlay position and size are in physical pixels, while the panel's size and the result
        // are logical. At scale 1.25 the overlay at 125, 1125 is therefore treated as 100, 900.
        Position overlay;
        shell::Size size;
        shell::Monitor monitor;
        shell::Size panel;
        Position expected;
    };
    const shell::Monitor full_hd = fake::monitor(0, 0, 1920, 1080, 1.0);
    // Above and below, the panel is centred on the overlay: 460 + (1000 - 640) / 2 = 640, with y =
    // 880 - 540 - 10 = 330. Room is measured on the overlay's own monitor: in the row that would
    // go left to 2380 - 650 = 1730, this lies before 1920, so above is taken. Beside the overlay y
    // is simply the overlay's top and may let the panel pass the bottom edge; open_settings_panel
    // corrects that.
    const Case cases[] = {
        {"right", {100, 900}, {1000, 120}, full_hd, {760, 640}, {1110, 900}},
        {"left", {1000, 900}, {800, 120}, full_hd, {760, 640}, {230, 900}},
        {"first start: the centred overlay leaves no side room, so above it", {460, 880}, {1000, 120}, full_hd,
         {640, 540}, {640, 330}},
        {"above, centred", {100, 900}, {1000, 120}, full_hd, {900, 600}, {150, 290}},
        {"above, centred but kept on the monitor", {0, 880}, {400, 120}, fake::monitor(0, 0, 1000, 1080, 1.0),
         {640, 540}, {0, 330}},
        {"below an overlay at the top", {460, 20}, {1000, 120}, full_hd, {640, 540}, {640, 150}},
        {"no room on any side: left", {100, 300}, {1720, 500}, full_hd, {640, 540}, {-550, 300}},
        {"second monitor", {2020, 900}, {1000, 120}, fake::monitor(1920, 0, 1920, 1080, 1.0), {760, 640},
         {3030, 900}},
        {"second monitor: left would lie on the first one", {2380, 880}, {1000, 120},
         fake::monitor(1920, 0, 1920, 1080, 1.0), {640, 540}, {2560, 330}},
        {"scale 1.25", {125, 1125}, {1250, 150}, fake::monitor(0, 0, 2400, 1350, 1.25), {760, 640}, {1110, 900}},
        {"scale 1.5", {150, 1350}, {1500, 180}, fake::monitor(0, 0, 2880, 1620, 1.5), {760, 640}, {1110, 900}},
        {"scale 1.5, above", {690, 1320}, {1500, 180}, fake::monitor(0, 0, 2880, 1620, 1.5), {640, 540}, {640, 330}},
        {"huge width saturates", {100, 900}, {1000, 120}, fake::monitor(0, 0, 1920, 1080, 1.5), {U32_MAX, 640},
         {std::numeric_limits<std::int32_t>::min(), 600}},
        {"huge overlay", {I32_MAX, 0}, {U32_MAX, 1}, full_hd, {760, 640}, {I32_MAX - 770, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(app::panel_clear_of_overlay(c.overlay, c.size, c.monitor, c.panel), c.expected);
    }
}

// Runs the window commands with an overlay and a settings window on one full HD monitor, on the
// fake shell's clock and with a settings file per test. It starts with the overlay at 100, 900,
// which leaves room for a panel to its right.
class WindowCommands : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("tessivane-wincmd-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        ::setenv("APPDATA", dir.c_str(), 1);
        shell.monitor_list = {fake::monitor(0, 0, 1920, 1080, 1.0)};
        overlay_window = shell.add_window("overlay");
        overlay_window->position = {100, 900};
        // The panel is placed on the monitor the overlay reports, so the fake window needs one;
        // without it opening the panel fails.
        overlay_window->monitor = shell.monitor_list[0];
        settings_window = shell.add_window("settings");
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Stores a panel place and size in the settings file, keeping the other settings. A place of
    // 0, 0 makes open_settings_panel choose one clear of the overlay.
    void save_panel(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
        auto lock = config::lock_settings();
        config::Settings s = config::read_settings_file();
        s.settings_panel = {x, y, w, h};
        ASSERT_TRUE(config::write_settings_file(s).ok());
    }
    // Counts geometry saves by their first visible trace, the reading of the window's position.
    // The window's mutex is held because a deferred save can add to the call list from another
    // thread.
    size_t saves(const std::shared_ptr<fake::FakeWindow>& w) {
        std::lock_guard lock(w->mu);
        return std::count(w->calls.begin(), w->calls.end(), "outer_position");
    }

    std::filesystem::path dir;
    // Held as the program holds its shell: work that outlives a call keeps a share of it.
    std::shared_ptr<fake::FakeShell> shell_owner = std::make_shared<fake::FakeShell>();
    // A reference to the shared shell above, which must be declared first so that it exists when
    // the reference is bound.
    fake::FakeShell& shell = *shell_owner;
    std::shared_ptr<fake::FakeWindow> overlay_window, settings_window;
    // The throttle state for both windows, shared because a deferred save can outlast the event
    // that started it.
    std::shared_ptr<app::GeometrySaves> geometry = std::make_shared<app::GeometrySaves>();
};

TEST_F(WindowCommands, OpenSettingsPanelKeepsThePanelOnTheMonitor) {
    // The height of 400 is raised to the minimum of 540, so the lowest possible y is 1080 - 540 =
    // 540.
    save_panel(0, 0, 760, 400);
    ASSERT_TRUE(app::open_settings_panel(shell).ok());
    EXPECT_EQ(settings_window->position, (Position{1110, 540}));  // 900 + 540 would pass the bottom edge
    EXPECT_TRUE(settings_window->visible);
    EXPECT_EQ(shell.events("settingsOpened").size(), 1u);

    // Right would end at 1110 + 900 = 2010, beyond 1920, and left would start at 100 - 900 - 10 =
    // -810. Above is centred at 100 + (1000 - 900) / 2 = 150, with y = 900 - 600 - 10 = 290.
    save_panel(0, 0, 900, 600);
    ASSERT_TRUE(app::open_settings_panel(shell).ok());
    EXPECT_EQ(settings_window->position, (Position{150, 290}));  // no side room: above, not over it at (0, 480)

    save_panel(0, 0, 0, 0);  // a first start: the minimum size, the overlay where a first start puts it
    overlay_window->position = {460, 880};
    ASSERT_TRUE(app::open_settings_panel(shell).ok());
    EXPECT_EQ(settings_window->position, (Position{640, 330}));
    EXPECT_EQ(settings_window->size, (shell::Size{640, 540}));
    overlay_window->position = {100, 900};

    // A size too large for the monitor is cut to 1920 x 1080, which leaves 0, 0 as the one place
    // where it fits.
    save_panel(0, 0, std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max());
    ASSERT_TRUE(app::open_settings_panel(shell).ok());
    EXPECT_EQ(settings_window->position, (Position{0, 0}));
    EXPECT_EQ(settings_window->size, (shell::Size{1920, 1080}));

    save_panel(5000, 300, 800, 600);  // a saved place on a monitor that is gone
    ASSERT_TRUE(app::open_settings_panel(shell).ok());
    // The saved place is kept as far as it fits: x is limited to 1920 - 800 = 1120 and y stays
    // 300. A place chosen beside the overlay would have x = 1110 instead.
    EXPECT_EQ(settings_window->position, (Position{1120, 300}));
}

// The faults pile up, and each new one takes over the message, which fixes the order of the
// checks: overlay window, settings window, overlay position, monitor.
TEST_F(WindowCommands, OpenSettingsPanelErrors) {
    overlay_window->monitor.reset();
    EXPECT_EQ(app::open_settings_panel(shell).error(), "no monitor found");
    overlay_window->failing = {"outer_position"};
    EXPECT_EQ(app::open_settings_panel(shell).error(), "outer_position failed");
    shell.remove_window("settings");
    EXPECT_EQ(app::open_settings_panel(shell).error(), "settings window not found");
    shell.remove_window("overlay");
    EXPECT_EQ(app::open_settings_panel(shell).error(), "overlay window not found");
    // No failed attempt may tell the pages that the panel was opened.
    EXPECT_TRUE(shell.events("settingsOpened").empty());
}

TEST_F(WindowCommands, ADragSavesAboutEvery300MsAndOnceAfterTheLastMove) {
    std::vector<std::chrono::steady_clock::time_point> save_times;
    auto start = shell.now();
    size_t seen = 0;
    // The moves come every 16 ms, far closer than the 300 ms throttle. Saves are looked for right
    // after the event, which catches an immediate one, and again after the clock moves, which
    // catches a deferred one.
    for (int i = 0; i < 63; ++i) {  // 0 .. 992 ms
        overlay_window->position = {100 + i, 900};
        shell::WindowEvent ev{shell::WindowEvent::Kind::Moved};
        app::on_overlay_window_event(shell, geometry, overlay_window, ev);
        if (saves(overlay_window) > seen) save_times.push_back(shell.now()), seen = saves(overlay_window);
        shell.advance(16ms);
        if (saves(overlay_window) > seen) save_times.push_back(shell.now()), seen = saves(overlay_window);
    }
    // 25 steps of 16 ms are 400 ms, longer than the throttle, so a save deferred by the last move
    // has time to run.
    for (int i = 0; i < 25; ++i) {
        shell.advance(16ms);
        if (saves(overlay_window) > seen) save_times.push_back(shell.now()), seen = saves(overlay_window);
    }

    ASSERT_GE(save_times.size(), 4u);
    EXPECT_LE(save_times.size(), 9u);
    EXPECT_EQ(save_times.front(), start);
    // The last save must not come before the last move at 992 ms, or the final position would be
    // lost. The upper limit is the 300 ms throttle plus one 16 ms step, the precision of the
    // polling.
    EXPECT_GE(save_times.back() - start, 992ms);
    EXPECT_LE(save_times.back() - start, 992ms + 316ms);
    EXPECT_EQ(shell.pending_timers(), 0u);
    EXPECT_FALSE(geometry->OVERLAY_SAVE_PENDING.load());
    auto style = config::load_settings().subtitle_style;
    // The last move set x to 100 + 62 = 162, so the deferred save reads the position when it runs,
    // not when it was scheduled.
    EXPECT_EQ(style.position_x, 162);
    EXPECT_EQ(style.position_y, 900);
}

TEST_F(WindowCommands, NoDeferredSaveThreadLeavesNothingPending) {
    // The first move saves at once; the second falls into the 300 ms and needs a thread, which
    // cannot be started. The pending flag must then be cleared again, since a flag left set would
    // hold back later deferred saves.
    shell.threads_fail = true;
    for (int i = 0; i < 2; ++i) {
        shell::WindowEvent ev{shell::WindowEvent::Kind::Moved};
        app::on_settings_window_event(shell, geometry, settings_window, ev);
    }
    EXPECT_FALSE(geometry->SETTINGS_SAVE_PENDING.load());
    shell.threads_fail = false;
    // The clock has not moved since the first save, so this event is deferred as well. With
    // threads working again the flag stays set until the save has run 300 ms later, the second
    // save in all.
    shell::WindowEvent ev{shell::WindowEvent::Kind::Resized};
    app::on_settings_window_event(shell, geometry, settings_window, ev);
    EXPECT_TRUE(geometry->SETTINGS_SAVE_PENDING.load());
    shell.advance(300ms);
    EXPECT_FALSE(geometry->SETTINGS_SAVE_PENDING.load());
    EXPECT_EQ(saves(settings_window), 2u);
}

// Each application state throttles its own windows' saves, and a deferred save keeps the
// throttle it stores into after its caller let go of it.
TEST_F(WindowCommands, ADeferredSaveHoldsTheThrottlesOfItsOwnState) {
    shell::WindowEvent ev{shell::WindowEvent::Kind::Moved};
    app::on_settings_window_event(shell, geometry, settings_window, ev);
    // A second state has not saved yet, so its first move is not held back by the save the other
    // state has just made.
    auto other = std::make_shared<app::GeometrySaves>();
    app::on_settings_window_event(shell, other, settings_window, ev);
    EXPECT_EQ(saves(settings_window), 2u);  // both first moves save at once

    app::on_settings_window_event(shell, geometry, settings_window, ev);  // within 300 ms: deferred
    EXPECT_EQ(saves(settings_window), 2u);
    // The weak pointer watches the state without keeping it alive. After the reset below, the
    // deferred save is its last owner, and the state goes once that save has finished.
    std::weak_ptr<app::GeometrySaves> held = geometry;
    geometry.reset();
    ASSERT_FALSE(held.expired());
    shell.advance(300ms);
    EXPECT_EQ(saves(settings_window), 3u);
    EXPECT_TRUE(held.expired());
}

// Locking stops saves caused by window events and stops dragging, but the save made at exit
// records the position regardless.
TEST_F(WindowCommands, ALockedOverlaySavesNothingButExitStillSaves) {
    ASSERT_TRUE(config::save_window_locked(true).ok());
    overlay_window->position = {300, 400};
    for (auto kind : {shell::WindowEvent::Kind::Moved, shell::WindowEvent::Kind::Resized}) {
        shell::WindowEvent ev{kind};
        app::on_overlay_window_event(shell, geometry, overlay_window, ev);
    }
    // Waits well past the 300 ms throttle, so that a save wrongly deferred would have reached the
    // file before the check.
    shell.advance(1s);
    EXPECT_EQ(config::load_settings().subtitle_style.position_x, 0);
    // Starting a drag on a locked overlay reports success and does nothing, so the page does not
    // see an error.
    EXPECT_TRUE(app::start_dragging(overlay_window.get()).ok());
    EXPECT_FALSE(overlay_window->dragging_started);

    app::save_window_geometry(shell.window("overlay"), shell.window("settings"));
    EXPECT_EQ(config::load_settings().subtitle_style.position_x, 300);
}

TEST_F(WindowCommands, CloseRequestsOnlyHide) {
    overlay_window->visible = settings_window->visible = true;
    settings_window->position = {50, 60};
    settings_window->size = {800, 600};
    // Delivering a close request returns false here and true once a handler is attached, which
    // tells that the handler took the request over.
    EXPECT_TRUE(overlay_window->deliver(shell::WindowEvent::Kind::CloseRequested) == false);  // no handler yet
    // The handlers have to be attached before the deliveries below. They capture by reference,
    // which works because the fixture outlives every delivery in this test.
    overlay_window->on_event([&](shell::WindowEvent& e) { app::on_overlay_window_event(shell, geometry, overlay_window, e); });
    settings_window->on_event([&](shell::WindowEvent& e) { app::on_settings_window_event(shell, geometry, settings_window, e); });
    EXPECT_TRUE(overlay_window->deliver(shell::WindowEvent::Kind::CloseRequested));
    EXPECT_TRUE(settings_window->deliver(shell::WindowEvent::Kind::CloseRequested));
    EXPECT_FALSE(overlay_window->visible);
    EXPECT_FALSE(settings_window->visible);
    EXPECT_TRUE(shell.events("settingsOpened").empty());
    // Closing the settings window tells the pages with one settingsClosed event; the overlay's
    // close adds none.
    EXPECT_EQ(shell.events("settingsClosed").size(), 1u);
    // The closing geometry is in the file without moving the clock, so this save is not put off
    // like those of a drag.
    EXPECT_EQ(config::load_settings().settings_panel, (config::SettingsPanel{50, 60, 800, 600}));
}

// Each toggle inverts the lock as stored, so two in a row report true and then false. This needs
// the saves to run in the order of the presses.
TEST_F(WindowCommands, LockToggleAndReset) {
    app::toggle_window_lock(shell);
    app::toggle_window_lock(shell);
    // The clock does not move; the call lets the save threads finish, and the events are complete
    // only then.
    shell.advance(0ns);  // the saves' threads
    auto locks = shell.events("lock-changed");
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(locks[0].payload, true);
    EXPECT_EQ(locks[1].payload, false);

    // Locked again first, to show that a reset also unlocks, reports it to the pages and moves the
    // overlay to its default place.
    ASSERT_TRUE(config::save_window_locked(true).ok());
    ASSERT_TRUE(app::reset_overlay_position(shell).ok());
    EXPECT_FALSE(config::load_settings().window_locked);
    EXPECT_EQ(shell.events("lock-changed").back().payload, false);
    EXPECT_EQ(overlay_window->position, (Position{460, 880}));
}

// The lock shortcut while another process holds the settings lock: the press returns at once and
// the interface thread goes on loading the settings; the lock changes when the other process lets
// go, and nothing is reported as failed.
TEST_F(WindowCommands, LockShortcutWaitsOffTheInterfaceThreadForAnotherProcess) {
    test::ForeignSettingsLock holder(dir / "com.tessivane.desktop");
    ASSERT_TRUE(holder.held()) << "the other process never took the lock";
    // Marks this thread as the one that must not wait for the settings lock; the loads in the loop
    // below run under that rule.
    config::set_interface_thread();
    app::toggle_window_lock(shell);
    // Runs the save on a thread of its own, because it waits for the lock the other process holds.
    // Called here directly, it would keep this thread from reaching release().
    std::thread save_thread([&] { shell.advance(0ns); });
    // For about 200 ms the settings are read while the lock is held elsewhere; each load must
    // return, and still with the old value.
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(config::load_settings().window_locked);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(shell.events("lock-changed").empty());
    // The lock is released before the join: the save thread cannot end while it waits for it.
    holder.release();
    save_thread.join();
    // An empty thread id matches no running thread, so the marking does not carry over into later
    // tests of this process.
    config::set_interface_thread(std::thread::id());
    auto locks = shell.events("lock-changed");
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_EQ(locks[0].payload, true);
    EXPECT_TRUE(config::load_settings().window_locked);
    for (const auto& m : support::log_messages(dir / "com.tessivane.desktop", "HOTKEY"))
        EXPECT_EQ(m.find("failed"), std::string::npos) << m;
}

TEST_F(WindowCommands, SubtitleWindowSizeAndStyle) {
    // Sizes outside the allowed range are clamped, not refused: the width 100 rises to 320 and the
    // height 1000 falls to 400. Both the stored size and the window get the clamped values.
    ASSERT_TRUE(app::set_subtitle_window_size(shell, 100, 1000).ok());
    EXPECT_EQ(app::get_subtitle_window_size(), (nlohmann::json{{"width", 320}, {"height", 400}}));
    EXPECT_EQ(overlay_window->size, (shell::Size{320, 400}));

    ASSERT_TRUE(app::apply_subtitle_style(shell, {{"font_size", 30}}).ok());
    EXPECT_EQ(config::load_settings().subtitle_style.font_size, 30u);
    // A value of the wrong type is refused with an error that starts with a fixed prefix, and no
    // style-changed event is sent for it.
    auto bad = app::apply_subtitle_style(shell, {{"font_size", "big"}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("invalid subtitle style: ", 0), 0u);
    // A null style is accepted and still announced, so the two events counted below are this one
    // and the one for the font size.
    ASSERT_TRUE(app::apply_subtitle_style(shell, nullptr).ok());
    EXPECT_EQ(shell.events("style-changed").size(), 2u);
}

}  // namespace
