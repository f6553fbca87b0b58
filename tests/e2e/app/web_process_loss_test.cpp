// The windows' web processes killed (as a WebKit crash or the out-of-memory killer would) while
// subtitles flow: the program started as a user would over a background of a known colour. Each
// page is loaded again and the overlay draws the new lines within seconds; a page lost again and
// again is left as it is. Pictures are kept as test artefacts.
#include "support/app_process.hpp"
#include "support/overlay_run.hpp"
#include "support/overlay_screen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using support::ARTEFACTS;
using support::BINARY;
constexpr support::Rgb LOSS_BACKGROUND{100, 220, 180};
// Red text pixels of one line of the stand-in's run in the font colour #ff0000 number hundreds.
constexpr long LINE_PIXELS = 100;

long red_text_pixels(const support::ScreenPicture& p) {
    long n = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const auto c = p.at(x, y);
            if (c[0] - std::max(c[1], c[2]) > 60) ++n;
        }
    return n;
}

long changed_pixels(const support::ScreenPicture& a, const support::ScreenPicture& b) {
    if (a.width != b.width || a.height != b.height) return a.width * a.height;
    long n = 0;
    for (std::size_t i = 0; i + 2 < a.rgb.size(); i += 3)
        if (std::abs(a.rgb[i] - b.rgb[i]) > 40) ++n;
    return n;
}

struct LossFixture {
    support::Screen screen;
    support::ProgramEnv env{BINARY};

    void prepare() {
        fs::create_directories(ARTEFACTS);
        ASSERT_TRUE(screen.open());
        screen.paint_background(LOSS_BACKGROUND);
        ASSERT_TRUE(support::style_with_panel_away(env, {{"font_color", "#ff0000"}, {"hide_delay_ms", 0}}));
        env.env.emplace_back("TESSIVANE_FAKE_SUBTITLE_EVERY", "250");
    }

    // True once two pictures in a row hold a line of red text and differ: the overlay draws the
    // lines as they come.
    bool lines_flow(const std::string& overlay, const std::string& name, std::chrono::milliseconds limit) {
        std::optional<support::ScreenPicture> last;
        return support::poll_until(limit, [&] {
            auto pic = screen.picture_of(overlay);
            if (!pic || red_text_pixels(*pic) < LINE_PIXELS) return false;
            const bool moved = last && changed_pixels(*last, *pic) > 20;
            pic->save_ppm(ARTEFACTS / ("web_process_loss_" + name + ".ppm"));
            last = std::move(pic);
            if (!moved) std::this_thread::sleep_for(300ms);
            return moved;
        });
    }
};

void kill_all(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) kill(pid, SIGKILL);
}

// Whether a web process is past its launch. WebKit ends the whole program (readPIDFromPeer: "Unexpected
// short read from PID socket") when a web process dies before it has told the program its pid, the
// first thing it does; it starts its other threads after that. A busy machine can take a while
// from the fork to there, and a page loaded again, or the panel's page loading once the overlay has
// painted, gets a process just then.
bool launched(pid_t pid) { return support::proc_status_number(pid, "Threads:").value_or(0) >= 4; }

bool all_launched(const std::vector<pid_t>& pids) { return std::all_of(pids.begin(), pids.end(), launched); }

TEST(WebProcessLoss, BothPagesComeBackAndTheOverlayDrawsAgain) {
    LossFixture f;
    f.prepare();
    if (HasFatalFailure()) return;
    support::Program p(f.env);
    const std::string overlay = support::wait_for_overlay_window(support::START_LIMIT);
    ASSERT_FALSE(overlay.empty());
    ASSERT_TRUE(f.lines_flow(overlay, "before", support::START_LIMIT));

    std::vector<pid_t> lost;
    ASSERT_TRUE(support::poll_until(support::STEP_LIMIT, [&] {
        lost = support::web_processes(p.pid());
        return lost.size() == 2 && all_launched(lost);
    })) << lost.size() << " web processes";
    kill_all(lost);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.wait_for_log("SHELL", "web process of window overlay "));
    ASSERT_TRUE(p.wait_for_log("SHELL", "web process of window settings "));
    EXPECT_NE(p.log_message("SHELL", "web process of window overlay ").find("loading its page again"), std::string::npos);

    const bool flowing = f.lines_flow(overlay, "after", support::STEP_LIMIT);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    std::printf("lines drawn again %lld ms after both web processes were killed\n", static_cast<long long>(took.count()));
    ASSERT_TRUE(flowing);
    EXPECT_LT(took, 15s);
    const std::vector<pid_t> now = support::web_processes(p.pid());
    EXPECT_EQ(now.size(), 2u);
    for (pid_t pid : now) EXPECT_EQ(std::count(lost.begin(), lost.end(), pid), 0);

    p.send_signal(SIGTERM);
    p.wait_exit();
}

TEST(WebProcessLoss, APageLostAgainAndAgainIsLeftAsItIs) {
    LossFixture f;
    f.prepare();
    if (HasFatalFailure()) return;
    support::Program p(f.env);
    const std::string overlay = support::wait_for_overlay_window(support::START_LIMIT);
    ASSERT_FALSE(overlay.empty());
    ASSERT_TRUE(f.lines_flow(overlay, "first", support::START_LIMIT));

    std::vector<pid_t> seen;
    for (int round = 0; round < 3; ++round) {
        std::vector<pid_t> live;
        // The pages loaded again have new web processes.
        ASSERT_TRUE(support::poll_until(support::STEP_LIMIT, [&] {
            live = support::web_processes(p.pid());
            return live.size() == 2 && all_launched(live) && std::none_of(live.begin(), live.end(), [&](pid_t pid) {
                       return std::count(seen.begin(), seen.end(), pid) > 0;
                   });
        })) << "round " << round;
        seen.insert(seen.end(), live.begin(), live.end());
        kill_all(live);
        if (round < 2) {
            ASSERT_TRUE(f.lines_flow(overlay, "round", support::STEP_LIMIT)) << "round " << round;
        }
    }
    ASSERT_TRUE(support::poll_until(support::STEP_LIMIT, [&] {
        for (const auto& m : support::log_messages(f.env.app_dir(), "SHELL"))
            if (m.starts_with("web process of window overlay ") && m.ends_with("its page is not loaded again"))
                return true;
        return false;
    }));
    // No page is loaded again.
    std::this_thread::sleep_for(5s);
    EXPECT_TRUE(support::web_processes(p.pid()).empty());
    EXPECT_TRUE(support::alive(p.pid()));

    p.send_signal(SIGTERM);
    p.wait_exit();
}

}  // namespace
