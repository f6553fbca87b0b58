// Placement arithmetic at whole and fractional scales, and fitting into monitors.
#include "overlay/overlay.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>

#include <limits>

using overlay::MonitorFit;
using overlay::Placement;

// The default place is worked out in logical units, centred across the monitor with 80 left free
// below the window. At scale 1.0 that gives x = (1920 - 1000) / 2 = 460 and y = 1080 - 120 - 80 =
// 880.
TEST(OverlayPlacement, DefaultPlacementOnThePrimaryMonitor) {
    struct Case {
        shell::Monitor primary;
        Placement logical;
        // physical_frame multiplies position and size by the placement's scale, so 268, 664 at
        // 1.25 becomes 335, 830 and the width 1000 becomes 1250.
        overlay::PhysicalFrame physical;
    };
    // In the last row centring would give (800 - 1000) / 2 = -100 and the bottom margin 150 - 120
    // - 80 = -50. Both are raised to 20, and x then counts from the monitor's own left edge: 1920
    // + 20 = 1940.
    const Case cases[] = {
        {fake::monitor(0, 0, 1920, 1080, 1.0), {460, 880, 1000, 120, 1.0}, {{460, 880}, 1000, 120}},
        // 1536 x 864 logical.
        {fake::monitor(0, 0, 1920, 1080, 1.25), {268, 664, 1000, 120, 1.25}, {{335, 830}, 1250, 150}},
        // 1280 x 720 logical: 140 left, 520 top.
        {fake::monitor(0, 0, 1920, 1080, 1.5), {140, 520, 1000, 120, 1.5}, {{210, 780}, 1500, 180}},
        // Narrower than the window: at least 20 from the left and top edges.
        {fake::monitor(1920, 0, 800, 150, 1.0), {1940, 20, 1000, 120, 1.0}, {{1940, 20}, 1000, 120}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.primary.scale_factor);
        Placement p = overlay::default_placement(c.primary, 1000, 120);
        EXPECT_EQ(p, c.logical);
        EXPECT_EQ(overlay::physical_frame(p), c.physical);
    }
    // With no primary monitor there is nothing to centre on, so the window falls back to 20, 20 at
    // scale 1.0.
    EXPECT_EQ(overlay::default_placement(std::nullopt, 1000, 120), (Placement{20, 20, 1000, 120, 1.0}));
}

// Saved coordinates are logical: the fit leaves 100, 50 alone because the window lies inside the
// 1920 x 1080 logical monitor, and the scale enters once, in physical_frame: 100 * 1.5 = 150 and
// 50 * 1.5 = 75.
TEST(OverlayPlacement, SavedPlaceAtScaleOneAndAHalf) {
    std::vector<shell::Monitor> monitors{fake::monitor(0, 0, 2880, 1620, 1.5)};
    auto fit = overlay::fit_to_monitors(monitors, monitors[0], 100, 50, 1000, 120);
    ASSERT_TRUE(fit);
    EXPECT_EQ(*fit, (MonitorFit{100, 50, 1000, 120, 1.5}));
    auto frame = overlay::physical_frame({fit->x, fit->y, fit->width, fit->height, fit->scale_factor});
    EXPECT_EQ(frame, (overlay::PhysicalFrame{{150, 75}, 1500, 180}));
}

TEST(OverlayPlacement, FitIntoMonitors) {
    const std::vector<shell::Monitor> two{fake::monitor(0, 0, 1920, 1080, 1.0),
                                          fake::monitor(1920, 0, 2560, 1440, 1.25)};
    struct Case {
        const char* what;
        // An absent list means that the monitors could not be listed; the fit then goes straight
        // to the primary.
        std::optional<std::vector<shell::Monitor>> monitors;
        std::optional<shell::Monitor> primary;
        std::int32_t x, y;
        std::uint32_t w, h;
        std::optional<MonitorFit> fit;
    };
    // A window that sticks out is pushed back rather than cut: 1800, 1050 becomes 1920 - 1000 =
    // 920 and 1080 - 120 = 960. On the second monitor the right limit is 3584 - 1000 = 2584. A
    // size is reduced only when it exceeds the monitor, and then the position ends at the
    // monitor's origin.
    const Case cases[] = {
        {"inside the first", two, two[0], 100, 900, 1000, 120, MonitorFit{100, 900, 1000, 120, 1.0}},
        {"kept whole at the bottom right", two, two[0], 1800, 1050, 1000, 120, MonitorFit{920, 960, 1000, 120, 1.0}},
        // The second monitor's logical rectangle is 1536..3584 (1920 / 1.25); where the logical
        // rectangles overlap, the first monitor in the list wins.
        {"overlap: first in the list", two, two[0], 1600, 10, 1000, 120, MonitorFit{920, 10, 1000, 120, 1.0}},
        {"second monitor, logical coordinates", two, two[0], 3000, 10, 1000, 120,
         MonitorFit{2584, 10, 1000, 120, 1.25}},
        {"larger than the monitor shrinks", two, two[0], 10, 10, 5000, 5000, MonitorFit{0, 0, 1920, 1080, 1.0}},
        {"on no monitor: primary, nearest point", two, two[0], -5000, 3000, 1000, 120,
         MonitorFit{0, 960, 1000, 120, 1.0}},
        {"list unavailable: primary", std::nullopt, two[1], 100, 100, 800, 100, MonitorFit{1536, 100, 800, 100, 1.25}},
        {"no primary either", std::nullopt, std::nullopt, 100, 100, 800, 100, std::nullopt},
        {"zero size becomes one", two, two[0], 5, 5, 0, 0, MonitorFit{5, 5, 1, 1, 1.0}},
        {"extreme values saturate", two, two[0], std::numeric_limits<std::int32_t>::max(),
         std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::uint32_t>::max(),
         std::numeric_limits<std::uint32_t>::max(), MonitorFit{0, 0, 1920, 1080, 1.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(overlay::fit_to_monitors(c.monitors, c.primary, c.x, c.y, c.w, c.h), c.fit);
    }
}

TEST(OverlayPlacement, FindMonitorAtAsksTheShell) {
    fake::FakeShell shell;
    shell.monitor_list = {fake::monitor(0, 0, 1920, 1080, 1.0)};
    // The point lies on no monitor, so the window moves to the nearest place on the monitor, its
    // top left corner.
    EXPECT_EQ(overlay::find_monitor_at(shell, -100, -100, 300, 100), (MonitorFit{0, 0, 300, 100, 1.0}));
    // With both queries failing there is no monitor to fit into, and the caller gets no fit
    // instead of an invented one.
    shell.monitors_fail = true;
    shell.primary_fails = true;
    EXPECT_EQ(overlay::find_monitor_at(shell, 10, 10, 300, 100), std::nullopt);
}
