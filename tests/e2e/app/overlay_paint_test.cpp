// The overlay shows what its page paints, on a desktop with a compositing manager and on one
// without: the program started as a user would over a background of a known colour, a long line,
// then a short one, then the hide. Measured on the screen: the glass's effective opacity, no
// trace of the long line behind the short one, and the background back once the pane has gone
// (without compositing, no black left where the window is). Pictures are kept as test artefacts.
#include "support/app_process.hpp"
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

// A green background, far from the dark glass in every channel and without red, so that red
// pixels can only be subtitle text.
constexpr support::Rgb BACKGROUND{100, 220, 180};
constexpr support::Rgb GLASS{18, 20, 36};
constexpr double GLASS_OPACITY = 0.42;  // the style sheet's glass
constexpr const char* LONG_LINE = "WWWWWWWWWW a long first line MMMMMMMMMM";
constexpr const char* SHORT_LINE = "ii";
// Each line is looked for until its hide is due: time enough for a busy machine to draw it.
constexpr auto HIDE_DELAY = 8000ms;

// Least-squares opacity of the glass over the background in a patch: 0 shows the background, 1
// the glass colour.
double glass_opacity(const support::ScreenPicture& p, int x0, int y0, int x1, int y1) {
    double num = 0, den = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const auto c = p.at(x, y);
            for (int i = 0; i < 3; ++i) {
                const double span = BACKGROUND[i] - GLASS[i];
                num += (BACKGROUND[i] - c[i]) * span;
                den += span * span;
            }
        }
    return den > 0 ? num / den : 0;
}

// Pixels of red text (red well above green and blue) in the columns [x0, x1).
long red_pixels(const support::ScreenPicture& p, int x0, int x1) {
    long n = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = std::max(x0, 0); x < std::min(x1, p.width); ++x) {
            const auto c = p.at(x, y);
            if (c[0] - std::max(c[1], c[2]) > 60) ++n;
        }
    return n;
}

// Pixels more than a few levels away from the background, and black ones among them.
struct Leftovers {
    long off_background = 0, black = 0;
};
Leftovers leftovers(const support::ScreenPicture& p) {
    Leftovers l;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const auto c = p.at(x, y);
            int off = 0;
            for (int i = 0; i < 3; ++i) off = std::max(off, std::abs(c[i] - BACKGROUND[i]));
            if (off > 6) ++l.off_background;
            if (c[0] <= 10 && c[1] <= 10 && c[2] <= 10) ++l.black;
        }
    return l;
}

void shows_what_its_page_paints(bool with_compositor) {
    const std::string mode = with_compositor ? "composited" : "uncomposited";
    fs::create_directories(ARTEFACTS);
    support::Screen screen;
    ASSERT_TRUE(screen.open());
    screen.paint_background(BACKGROUND);
    // A desktop started with a compositor (scripts/with-desktop --compositor) serves the first
    // case as it is and cannot serve the second.
    std::unique_ptr<support::Compositor> compositor;
    if (!with_compositor && screen.composited()) SKIP_MISSING() << "the desktop composites its windows";
    if (with_compositor && !screen.composited()) {
        compositor = std::make_unique<support::Compositor>(screen);
        ASSERT_TRUE(compositor->running()) << "xcompmgr did not start";
    }

    support::ProgramEnv env(BINARY);
    ASSERT_TRUE(support::style_with_panel_away(
        env, {{"font_color", "#ff0000"}, {"font_size", 40}, {"hide_delay_ms", HIDE_DELAY.count()}}));
    // Each line comes when the test lets it: the long one once the overlay's page runs, the short
    // one once the long one has been seen.
    const fs::path send_long = env.appdata() / "send-long", send_short = env.appdata() / "send-short";
    const nlohmann::json steps = nlohmann::json::array(
        {{{"after_file", send_long.string()}, {"text", support::subtitle(LONG_LINE)}},
         {{"after_file", send_short.string()}, {"text", support::subtitle(SHORT_LINE)}}});
    auto send = [](const fs::path& gate) {
        std::ofstream{gate};
        return std::chrono::steady_clock::now();
    };
    // The time left until the hide of a line sent at `sent` is due: it cannot come sooner.
    auto until_hide = [](std::chrono::steady_clock::time_point sent) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(sent + HIDE_DELAY -
                                                                     std::chrono::steady_clock::now());
    };
    support::use_script(env, steps);

    support::Program p(env);
    const std::string overlay = support::wait_for_overlay_window(support::START_LIMIT);
    ASSERT_FALSE(overlay.empty());

    std::optional<support::ScreenPicture> pic;
    auto look = [&](const std::string& name) {
        pic = screen.picture_of(overlay);
        if (pic) pic->save_ppm(ARTEFACTS / ("overlay_" + mode + "_" + name + ".ppm"));
        return pic.has_value();
    };
    // A patch of glass in the text's row, right of any text.
    auto opacity = [&] {
        const int y = pic->height / 2;
        return glass_opacity(*pic, pic->width - 90, y - 4, pic->width - 50, y + 4);
    };
    // Columns that the long line covers and neither the short one nor the waiting text does.
    auto long_line_only = [&] {
        const int mid = pic->width / 2;
        return red_pixels(*pic, mid - 340, mid - 120) + red_pixels(*pic, mid + 120, mid + 340);
    };

    // The stand-in plays its script (the link is up) and the page runs (it says how it draws); a
    // line sent before the page listens is given to it then.
    ASSERT_TRUE(p.wait_for_log("IPC", "asr_connection state=ok", support::START_LIMIT));
    ASSERT_TRUE(p.wait_for_log("FRONTEND", "[overlay] drawing mode: ", support::START_LIMIT));
    const auto long_sent = send(send_long);
    ASSERT_TRUE(p.wait_for_log("IPC", "subtitle message source_len=" + std::to_string(std::strlen(LONG_LINE)) + " "));
    long long_red = 0;
    ASSERT_TRUE(support::poll_until(until_hide(long_sent),
                                    [&] { return look("long_line") && (long_red = long_line_only()) > 300; }))
        << "the long line is not drawn: " << long_red;
    const double shown_opacity = opacity();

    const auto short_sent = send(send_short);
    ASSERT_TRUE(p.wait_for_log("IPC", "subtitle message source_len=" + std::to_string(std::strlen(SHORT_LINE)) + " "));
    // The short line has come in (its enter animation has played) and nothing of the long line
    // stays beside it.
    long ghost = 0, short_red = 0;
    const bool no_ghost = support::poll_until(until_hide(short_sent), [&] {
        if (!look("short_line")) return false;
        ghost = long_line_only();
        short_red = red_pixels(*pic, pic->width / 2 - 40, pic->width / 2 + 40);
        return ghost == 0 && short_red > 20;
    });
    const double repainted_opacity = opacity();

    // The hide comes HIDE_DELAY after the short line; the fade takes a quarter of a second.
    Leftovers left;
    const bool background_back = support::poll_until(until_hide(short_sent) + support::STEP_LIMIT, [&] {
        if (!look("hidden")) return false;
        left = leftovers(*pic);
        return left.off_background == 0;
    });
    const auto back_after = std::chrono::steady_clock::now() - short_sent;
    left = leftovers(*pic);
    const long text_after = red_pixels(*pic, 0, pic->width);
    std::printf("%s: glass opacity %.2f shown, %.2f after a repaint; long line %ld red pixels, %ld of them left "
                "behind the short line (%ld red); after the hide: %ld pixels off the background, %ld black, %ld red, "
                "%lld ms after the short line was sent\n",
                mode.c_str(), shown_opacity, repainted_opacity, long_red, ghost, short_red, left.off_background,
                left.black, text_after,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(back_after).count()));

    // Without compositing the glass is opaque in its colour.
    const double expected = with_compositor ? GLASS_OPACITY : 1.0;
    EXPECT_NEAR(shown_opacity, expected, 0.05);
    EXPECT_NEAR(repainted_opacity, expected, 0.05);
    EXPECT_TRUE(no_ghost) << ghost << " red pixels of the long line beside the short one (" << short_red << ")";
    EXPECT_TRUE(background_back) << left.off_background << " pixels off the background, " << left.black << " black, "
                                 << text_after << " red";
    EXPECT_EQ(left.black, 0);
    // The page said once which way it draws.
    EXPECT_TRUE(p.wait_for_log("FRONTEND", with_compositor ? "[overlay] drawing mode: composited"
                                                           : "[overlay] drawing mode: no compositing", 1s));
    if (!with_compositor) {
        // Compositing that starts while the program runs is noticed.
        support::Compositor late(screen);
        ASSERT_TRUE(late.running());
        EXPECT_TRUE(p.wait_for_log("FRONTEND", "[overlay] drawing mode: composited"));
    }

    p.send_signal(SIGTERM);
    p.wait_exit();
}

TEST(OverlayPaint, WithACompositorTheGlassIsSeeThroughAndNothingStaysAfterTheFade) { shows_what_its_page_paints(true); }

TEST(OverlayPaint, WithoutACompositorTheWindowIsCutToItsOpaqueGlassAndLeavesNoBlackBox) {
    shows_what_its_page_paints(false);
}

}  // namespace
