// The overlay over what the user watches, on the screen: the program started as a user would over a
// background of a known colour, and a focused full-screen window of another colour over that. The
// window does not cover the overlay's subtitles, also once it is raised again. Once its line has
// faded the overlay still answers the pointer where it stands and leaves nothing on the screen,
// also under a compositor that draws shadows, and one that dims the windows without the focus keeps
// its glass as it is. Run on every desktop the tests offer (with and without a compositor, under
// openbox and fluxbox). Pictures are kept as test artefacts.
#include "support/app_process.hpp"
#include "support/desktop_windows.hpp"
#include "support/overlay_run.hpp"
#include "support/overlay_screen.hpp"
#include "support/skip.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using support::ARTEFACTS;
using support::BINARY;

// Green behind everything, blue for the full-screen window: neither has red, so red pixels can only
// be subtitle text.
constexpr support::Rgb BACKGROUND{100, 220, 180};
constexpr support::Rgb PLAYER{40, 60, 200};
constexpr const char* LINE = "WWWWWWWWWW a subtitle line MMMMMMMMMM";
constexpr auto HIDE_DELAY = 2000ms;

long red_pixels(const support::ScreenPicture& p) {
    long n = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const auto c = p.at(x, y);
            if (c[0] - std::max(c[1], c[2]) > 60) ++n;
        }
    return n;
}

// Pixels more than a few levels away from the background.
long off_background(const support::ScreenPicture& p) {
    long n = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const auto c = p.at(x, y);
            int off = 0;
            for (int i = 0; i < 3; ++i) off = std::max(off, std::abs(c[i] - BACKGROUND[i]));
            if (off > 6) ++n;
        }
    return n;
}

// The glass's opacity over the background, in a picture of the overlay's rectangle while a line
// shows: the glass right of the text, in its row.
double glass_opacity(const support::ScreenPicture& p) {
    constexpr support::Rgb GLASS{18, 20, 36};
    double num = 0, den = 0;
    const int y = p.height / 2;
    for (int py = y - 4; py < y + 4; ++py)
        for (int px = p.width - 90; px < p.width - 50; ++px) {
            const auto c = p.at(px, py);
            for (int i = 0; i < 3; ++i) {
                const double span = BACKGROUND[i] - GLASS[i];
                num += (BACKGROUND[i] - c[i]) * span;
                den += span * span;
            }
        }
    return num / den;
}

std::string mode_name(const support::Screen& screen) { return screen.composited() ? "composited" : "uncomposited"; }

// The program with red text that fades `hide_delay` after each line, its settings panel away from
// the overlay, and the stand-in's lines at the given delays.
struct OverlayRun {
    support::ProgramEnv env{BINARY};
    std::unique_ptr<support::Program> program;
    std::string overlay;

    bool start(const std::vector<int>& line_delays_ms, std::chrono::milliseconds hide_delay = HIDE_DELAY) {
        if (!support::style_with_panel_away(
                env, {{"font_color", "#ff0000"}, {"font_size", 40}, {"hide_delay_ms", hide_delay.count()}}))
            return false;
        nlohmann::json steps = nlohmann::json::array();
        for (int ms : line_delays_ms) steps.push_back({{"after_ms", ms}, {"text", support::subtitle(LINE)}});
        support::use_script(env, steps);
        program = std::make_unique<support::Program>(env);
        overlay = support::wait_for_overlay_window(support::START_LIMIT);
        return !overlay.empty();
    }
    bool wait_for_line(int n) {
        // Each line is logged as it comes; the n-th one is there once n records are.
        return support::poll_until(support::START_LIMIT, [&] {
            std::ifstream log(env.app_dir() / "logs" / "desktop.log");
            std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
            int count = 0;
            const std::string needle = "subtitle message source_len=" + std::to_string(std::strlen(LINE)) + " ";
            for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
            return count >= n;
        });
    }
    ~OverlayRun() {
        if (!program) return;
        program->send_signal(SIGTERM);
        program->wait_exit();
    }
};

TEST(OverlayStacking, ASubtitleShowsOverAFocusedFullScreenWindow) {
    fs::create_directories(ARTEFACTS);
    support::Screen screen;
    ASSERT_TRUE(screen.open());
    screen.paint_background(BACKGROUND);
    const std::string mode = mode_name(screen);
    OverlayRun run;
    // Each line stays long enough to be looked at.
    ASSERT_TRUE(run.start({20000, 8000}, 6000ms));

    // The player goes full screen with the focus once the overlay is on screen.
    support::FullScreenWindow player(PLAYER);
    ASSERT_TRUE(player.wait_shown()) << "the window manager did not show the window full screen with the focus";
    long red = 0;
    auto look = [&](const std::string& name) {
        // Where the overlay is now: it takes its place while the player starts.
        auto rect = support::window_rect(run.overlay);
        auto pic = rect ? support::picture_of_area(*rect) : std::nullopt;
        if (!pic) return false;
        pic->save_ppm(ARTEFACTS / ("stacking_" + mode + "_" + name + ".ppm"));
        red = red_pixels(*pic);
        return red > 300;
    };
    ASSERT_TRUE(run.wait_for_line(1));
    const bool first = support::poll_until(5s, [&] { return look("first_line"); });
    const long first_red = red;
    // The player raised and focused again while the line is shown, then the next line.
    player.activate();
    ASSERT_TRUE(run.wait_for_line(2));
    const bool second = support::poll_until(5s, [&] { return look("second_line"); });
    std::printf("%s: over a focused full-screen window, %ld red pixels of the first line, %ld of the second after "
                "the window was raised again\n",
                mode.c_str(), first_red, red);
    EXPECT_TRUE(first) << first_red << " red pixels of the first line";
    EXPECT_TRUE(second) << red << " red pixels of the second line";
}

// The pointer over the overlay once its line has faded (nothing of it drawn), then away, then a
// drag from there.
TEST(OverlayFaded, ThePointerBringsItsControlsAndDragsItWhereNothingIsDrawn) {
    fs::create_directories(ARTEFACTS);
    support::Screen screen;
    ASSERT_TRUE(screen.open());
    screen.paint_background(BACKGROUND);
    const std::string mode = mode_name(screen);
    OverlayRun run;
    ASSERT_TRUE(run.start({12000}));
    ASSERT_TRUE(support::move_pointer(5, 5));
    ASSERT_TRUE(run.wait_for_line(1));
    const auto rect = support::window_rect(run.overlay);
    ASSERT_TRUE(rect);
    long off = 0;
    long red = 0, light = 0;
    auto look = [&](const std::string& name) {
        auto pic = support::picture_of_area(*rect);
        if (!pic) return false;
        pic->save_ppm(ARTEFACTS / ("faded_" + mode + "_" + name + ".ppm"));
        off = off_background(*pic);
        red = red_pixels(*pic);
        // The controls' labels: near white, unlike the background, the glass and the red text.
        light = 0;
        for (int y = 0; y < pic->height; ++y)
            for (int x = 0; x < pic->width; ++x) {
                const auto c = pic->at(x, y);
                if (std::min({c[0], c[1], c[2]}) > 180) ++light;
            }
        return true;
    };
    ASSERT_TRUE(support::poll_until(5s, [&] { return look("shown") && red > 300; })) << red;
    ASSERT_TRUE(support::poll_until(HIDE_DELAY + 5s, [&] { return look("faded") && off == 0; }))
        << off << " pixels off the background after the fade";

    // The controls come under the pointer and go when it leaves.
    ASSERT_TRUE(support::move_pointer(rect->x + rect->width / 2, rect->y + rect->height / 2));
    const auto moved_in = std::chrono::steady_clock::now();
    const bool hovered = support::poll_until(5s, [&] { return look("hovered") && off > 1000 && light > 50; });
    const long controls = off, labels = light;
    const auto shown_after = std::chrono::steady_clock::now() - moved_in;
    ASSERT_TRUE(support::move_pointer(5, 5));
    const bool left = support::poll_until(5s, [&] { return look("left") && off == 0; });
    const long left_off = off;

    // A drag from the middle of the faded pane moves the window by the pointer's way.
    const int x0 = rect->x + rect->width / 3, y0 = rect->y + rect->height / 2;
    ASSERT_TRUE(support::move_pointer(x0, y0));
    support::poll_until(1s, [] { return false; });
    ASSERT_TRUE(support::press_button(true));
    for (int step = 1; step <= 10; ++step) {
        support::poll_until(50ms, [] { return false; });
        support::move_pointer(x0 - 15 * step, y0 - 20 * step);
    }
    support::poll_until(300ms, [] { return false; });
    ASSERT_TRUE(support::press_button(false));
    std::optional<support::Rect> moved;
    const bool dragged = support::poll_until(5s, [&] {
        moved = support::window_rect(run.overlay);
        return moved && std::abs(moved->x - (rect->x - 150)) <= 15 && std::abs(moved->y - (rect->y - 200)) <= 20;
    });
    support::move_pointer(5, 5);

    std::printf("%s: pointer over the faded overlay: %ld pixels of its controls (%ld of their labels), %lld ms after "
                "it came; pointer away: %ld; a drag moved it from %d,%d to %d,%d\n",
                mode.c_str(), controls, labels,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(shown_after).count()),
                left_off, rect->x, rect->y, moved ? moved->x : -1, moved ? moved->y : -1);
    EXPECT_TRUE(hovered) << "the controls did not come under the pointer: " << controls;
    EXPECT_TRUE(left) << left_off << " pixels off the background with the pointer away";
    EXPECT_TRUE(dragged) << "the overlay is at " << (moved ? moved->x : -1) << "," << (moved ? moved->y : -1);
}

// Once the first line shows: the glass keeps its set opacity over the background, and once the
// line has faded nothing is left in or around the overlay's rectangle (`reach` pixels out, where a
// compositor's shadows would fall). The pictures are kept as `<name>_shown` and `<name>_hidden`.
void expect_glass_kept_and_nothing_left(OverlayRun& run, const std::string& name, int reach, const char* under) {
    ASSERT_TRUE(run.wait_for_line(1));
    const auto rect = support::window_rect(run.overlay);
    ASSERT_TRUE(rect);
    const support::Rect around{rect->x - reach, rect->y - reach, rect->width + 2 * reach, rect->height + 2 * reach};
    std::optional<support::ScreenPicture> pic;
    auto look = [&](const support::Rect& area, const std::string& when) {
        pic = support::picture_of_area(area);
        if (pic) pic->save_ppm(ARTEFACTS / (name + "_" + when + ".ppm"));
        return pic.has_value();
    };
    ASSERT_TRUE(support::poll_until(5s, [&] { return look(*rect, "shown") && red_pixels(*pic) > 300; }));
    const double opacity = glass_opacity(*pic);
    long left = -1;
    const bool clean = support::poll_until(HIDE_DELAY + 5s, [&] {
        if (!look(around, "hidden")) return false;
        left = off_background(*pic);
        return left == 0;
    });
    std::printf("under %s: glass opacity %.2f while shown; %ld pixels off the background in and %d px around the "
                "hidden overlay\n",
                under, opacity, left, reach);
    EXPECT_NEAR(opacity, 0.42, 0.05);
    EXPECT_TRUE(clean) << left << " pixels off the background in and around the hidden overlay";
}

// Under a compositor that draws a shadow around every window: the glass keeps its opacity while the
// line shows, and once it has faded nothing is left in or around the overlay's rectangle.
TEST(OverlayFaded, UnderShadowsNothingStaysInOrAroundTheHiddenOverlay) {
    fs::create_directories(ARTEFACTS);
    support::Screen screen;
    ASSERT_TRUE(screen.open());
    screen.paint_background(BACKGROUND);
    // A desktop started with --shadows serves as it is; one without a compositor gets one here.
    std::unique_ptr<support::Compositor> shadows;
    if (!screen.composited()) {
        shadows = std::make_unique<support::Compositor>(screen, true);
        ASSERT_TRUE(shadows->running()) << "xcompmgr did not start";
    }
    OverlayRun run;
    ASSERT_TRUE(run.start({12000}));
    ASSERT_TRUE(support::move_pointer(5, 5));
    // xcompmgr's shadows reach 12 pixels out with their offsets; twice that around.
    expect_glass_kept_and_nothing_left(run, "shadows", 30, "xcompmgr -c");
}

// Under a compositor that dims the windows without the focus and draws shadows (picom, another
// window holding the focus): the glass keeps its opacity while the line shows, and once it has
// faded nothing is left in or around the overlay's rectangle.
TEST(OverlayFaded, UnderInactiveDimmingTheGlassKeepsItsOpacityAndNothingStays) {
    fs::create_directories(ARTEFACTS);
    support::Screen screen;
    ASSERT_TRUE(screen.open());
    screen.paint_background(BACKGROUND);
    if (screen.composited()) SKIP_MISSING() << "needs a desktop without a compositor, to start picom on it";
    // The X Render backend: there is no GPU on the test desktop.
    support::Compositor picom(screen, {"picom", "--config", "/dev/null", "--backend", "xrender", "--shadow",
                                       "--inactive-dim", "0.5"});
    ASSERT_TRUE(picom.running()) << "picom did not start";
    OverlayRun run;
    ASSERT_TRUE(run.start({12000}));
    ASSERT_TRUE(support::move_pointer(5, 5));
    // The window the user works in, away from the overlay and its surroundings.
    support::FocusedWindow work(PLAYER, {40, 40, 480, 320});
    ASSERT_TRUE(work.wait_focused()) << "the window manager did not give the window the focus";
    // picom's default shadows reach 15 pixels out with their offsets; twice that around.
    expect_glass_kept_and_nothing_left(run, "dimming", 30, "picom with inactive dimming and shadows");
}

}  // namespace
