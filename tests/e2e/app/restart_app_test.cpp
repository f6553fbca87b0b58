// The backend-failed banner's "Restart app" button, clicked on the screen: the program runs its
// exit clean-up and starts again (the same process, a new program image), its old backends gone,
// the new program's overlay shown.
#include "support/app_env.hpp"
#include "support/app_process.hpp"
#include "support/overlay_screen.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <sstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* BINARY = TESSIVANE_BINARY_DIR "/tessivane";
const fs::path ARTEFACTS = fs::path(TESSIVANE_BINARY_DIR) / "tests" / "artefacts";
// The restarts back off 3, 6, 12 and 24 s before the fifth failure is reported.
constexpr auto FAILURE_REPORTED = 150s;

struct Box {
    int x0 = INT_MAX, y0 = INT_MAX, x1 = -1, y1 = -1;
    bool empty() const { return x1 < 0; }
};

// The banner's pill over the black background: the pixels where red clearly leads (its error
// tint, lighter under the button).
Box banner_box(const support::ScreenPicture& p) {
    Box b;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const auto c = p.at(x, y);
            if (c[0] < 60 || c[0] - std::max(c[1], c[2]) < 30) continue;
            b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
            b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
        }
    return b;
}

int count_of(const std::vector<std::string>& messages, const std::string& text) {
    return static_cast<int>(std::count(messages.begin(), messages.end(), text));
}

TEST(RestartApp, TheBackendFailedBannersButtonStartsTheProgramAgain) {
    fs::create_directories(ARTEFACTS);
    support::Screen screen;
    ASSERT_TRUE(screen.open());
    screen.paint_background({0, 0, 0});
    support::ProgramEnv env(BINARY);
    env.env.emplace_back("TESSIVANE_FAKE_EXIT_AT_START", "1");
    support::Program p(env);
    ASSERT_TRUE(p.wait_for_log("IPC", "python backend restart failed (5/5)", FAILURE_REPORTED));
    const std::string overlay = support::wait_for_overlay_window();
    ASSERT_FALSE(overlay.empty());
    // The account panel opened at start may cover the banner at the overlay's left end: the user
    // closes it with Escape.
    auto windows = support::run_output("xdotool search --onlyvisible --pid " + std::to_string(p.pid()));
    ASSERT_TRUE(windows);
    std::istringstream ids(*windows);
    for (std::string id; ids >> id;)
        if (id != overlay)
            (void)support::run_output("(xdotool windowactivate --sync " + id + " || xdotool windowfocus --sync " + id +
                                      ") 2>/dev/null; xdotool key --clearmodifiers Escape");

    Box banner;
    ASSERT_TRUE(support::poll_until(support::STEP_LIMIT, [&] {
        auto picture = screen.picture_of(overlay);
        if (!picture) return false;
        picture->save_ppm(ARTEFACTS / "overlay_backend_failed.ppm");
        banner = banner_box(*picture);
        return !banner.empty() && banner.x1 - banner.x0 > 80;
    })) << "no banner on the overlay";
    auto geometry = support::run_output("xdotool getwindowgeometry --shell " + overlay);
    ASSERT_TRUE(geometry);
    int wx = 0, wy = 0;
    ASSERT_EQ(std::sscanf(geometry->c_str(), "WINDOW=%*d X=%d Y=%d", &wx, &wy), 2) << *geometry;
    const std::vector<pid_t> old_backends = p.backend_pids();
    ASSERT_FALSE(old_backends.empty());

    // The button is the pill's last part, its right edge 7 px inside the pill's.
    const int x = wx + banner.x1 - 25, y = wy + (banner.y0 + banner.y1) / 2;
    ASSERT_TRUE(support::run_output("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1"));

    ASSERT_TRUE(p.wait_for_log("APP", "exit requested, cleaning up python backend"));
    EXPECT_TRUE(support::poll_until(support::START_LIMIT, [&] {
        return count_of(support::log_messages(env.app_dir(), "APP"), "starting") == 2;
    })) << "no second start";
    // The new program went through its start-up and shows its overlay (X may hand the new
    // connection the old one's window ids, so the window's id tells nothing).
    EXPECT_TRUE(support::poll_until(support::START_LIMIT, [&] {
        return count_of(support::log_messages(env.app_dir(), "LICENSE"), "no auth token found; opening account panel") == 2;
    }));
    EXPECT_FALSE(support::wait_for_overlay_window().empty());
    for (pid_t pid : old_backends) EXPECT_FALSE(support::alive(pid)) << "backend " << pid;
    EXPECT_TRUE(support::alive(p.pid()));
    EXPECT_FALSE(p.exited());

    p.send_signal(SIGTERM);
    p.wait_exit();
}

}  // namespace
