// The settings panel on a desktop without compositing, on the screen: the program started as a user
// would over a background of a known colour, with the panel open for the sign-in. Its window is
// not see-through there, so what rounded corners leave clear would show black: the corners of the
// panel's rectangle show its frame, not black. Pictures are kept as test artefacts.
#include "support/app_process.hpp"
#include "support/desktop_windows.hpp"
#include "support/overlay_screen.hpp"
#include "support/skip.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* BINARY = TESSIVANE_BINARY_DIR "/tessivane";
const fs::path ARTEFACTS = fs::path(TESSIVANE_BINARY_DIR) / "tests" / "artefacts";
constexpr support::Rgb BACKGROUND{100, 220, 180};
// Squares well inside the frame's rounded corners (28 px).
constexpr int CORNER = 12;

bool black(const support::Rgb& c) { return c[0] <= 10 && c[1] <= 10 && c[2] <= 10; }

TEST(SettingsCorners, WithoutACompositorThePanelShowsNoBlackCorners) {
    fs::create_directories(ARTEFACTS);
    support::Screen screen;
    ASSERT_TRUE(screen.open());
    if (screen.composited()) SKIP_MISSING() << "the desktop composites its windows";
    screen.paint_background(BACKGROUND);

    support::ProgramEnv env(BINARY);
    support::Program p(env);
    ASSERT_TRUE(p.wait_for_log("UI", "settings panel opened", support::START_LIMIT));
    // "settings panel opened at logical {x}x{y} size {w}x{h} scale 1 ...": where it is.
    support::Rect panel;
    ASSERT_EQ(std::sscanf(p.log_message("UI", "settings panel opened").c_str(),
                          "settings panel opened at logical %dx%d size %dx%d", &panel.x, &panel.y, &panel.width,
                          &panel.height),
              4);
    // Black pixels in the CORNER-pixel squares at the panel's corners, once its frame has painted
    // (the middle of its title bar is off the background) and two looks agree.
    std::optional<support::ScreenPicture> pic;
    long corners = -1, last = -2;
    auto look = [&] {
        pic = support::picture_of_area(panel);
        if (!pic || pic->width != panel.width || pic->height != panel.height) return false;
        pic->save_ppm(ARTEFACTS / "settings_uncomposited_corners.ppm");
        const auto title = pic->at(pic->width / 2, 20);
        if (std::abs(title[0] - BACKGROUND[0]) + std::abs(title[1] - BACKGROUND[1]) +
                std::abs(title[2] - BACKGROUND[2]) <= 20)
            return false;
        last = corners;
        corners = 0;
        for (int y = 0; y < pic->height; ++y)
            for (int x = 0; x < pic->width; ++x)
                if ((x < CORNER || x >= pic->width - CORNER) && (y < CORNER || y >= pic->height - CORNER) &&
                    black(pic->at(x, y)))
                    ++corners;
        return corners == last;
    };
    ASSERT_TRUE(support::poll_until(support::START_LIMIT, [&] {
        if (look()) return true;
        support::poll_until(500ms, [] { return false; });
        return false;
    })) << "the panel did not paint";
    std::printf("settings panel without compositing: %ld black pixels in its corners\n", corners);
    EXPECT_EQ(corners, 0);

    p.send_signal(SIGTERM);
    p.wait_exit();
}

}  // namespace
