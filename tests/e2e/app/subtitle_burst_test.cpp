// A burst of subtitles: the program started as a user would, a stand-in that sends 20 000 lines at
// once and then a short one. The short line reaches the screen soon after it arrives, and the web
// processes give back what the burst took. Screenshots are kept as test artefacts.
#include "support/app_process.hpp"
#include "support/overlay_run.hpp"
#include "support/overlay_screen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using support::ARTEFACTS;
using support::BINARY;
constexpr int BURST = 20000;
// Pixels of red text (the font colour #ff0000) in the default style: a burst line has several
// hundred, "end" alone a few dozen.
constexpr long END_MIN = 15;
constexpr long END_MAX = 200;
// Far more than the last line should take, far less than what it took when every message became
// its own page event.
constexpr auto BURST_LIMIT = 5s;
// What a web process may keep of the burst, and how long it may take to give the rest back (it
// looks every 5 s).
constexpr long GROWTH_LIMIT_KIB = 60 * 1024;
constexpr auto GIVE_BACK_LIMIT = 60s;
// A web process whose memory grew by less than this over three seconds has settled.
constexpr long SETTLED_KIB = 2 * 1024;

long red_text(const support::ScreenPicture& p) {
    long n = 0;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const auto c = p.at(x, y);
            if (c[0] - std::max(c[1], c[2]) > 60) ++n;
        }
    return n;
}

std::map<pid_t, long> web_process_memory(pid_t program) {
    std::map<pid_t, long> out;
    for (pid_t pid : support::web_processes(program)) out[pid] = support::resident_kib(pid);
    return out;
}

// The web processes' memory once their pages have done their start-up work: read every second
// until none grew by SETTLED_KIB over the last three seconds (or the limit passed).
std::map<pid_t, long> settled_memory(pid_t program, std::chrono::milliseconds limit) {
    std::vector<std::map<pid_t, long>> readings{web_process_memory(program)};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto& last = readings.back();
        if (readings.size() > 3) {
            const auto& earlier = readings[readings.size() - 4];
            if (earlier.size() == last.size() && std::all_of(last.begin(), last.end(), [&](const auto& r) {
                    return earlier.contains(r.first) && r.second - earlier.at(r.first) < SETTLED_KIB;
                }))
                return last;
        }
        if (std::chrono::steady_clock::now() >= deadline) return last;
        std::this_thread::sleep_for(1s);
        readings.push_back(web_process_memory(program));
    }
}

TEST(SubtitleBurst, LastLineShowsSoonAndTheWebProcessesSettle) {
    fs::create_directories(ARTEFACTS);
    support::Screen screen;
    ASSERT_TRUE(screen.open());
    support::ProgramEnv env(BINARY);
    ASSERT_TRUE(support::style_with_panel_away(env, {{"font_color", "#ff0000"}, {"hide_delay_ms", 0}}));

    // The first line comes once the overlay's page runs, the burst once the test has measured the
    // web processes with the first line shown.
    const fs::path send_first = env.appdata() / "send-first", send_burst = env.appdata() / "send-burst";
    nlohmann::json steps = nlohmann::json::array();
    steps.push_back({{"after_file", send_first.string()}, {"text", support::subtitle("a first line WWWWWWWWWW")}});
    for (int i = 0; i < BURST; ++i) {
        nlohmann::json step = {{"text", support::subtitle("burst line " + std::to_string(100000 + i) + " WWWWWWWWWW")}};
        if (i == 0) step["after_file"] = send_burst.string();
        steps.push_back(std::move(step));
    }
    steps.push_back({{"after_ms", 0}, {"text", support::subtitle("end")}});
    support::use_script(env, steps);

    support::Program p(env);
    const std::string overlay = support::wait_for_overlay_window(support::START_LIMIT);
    ASSERT_FALSE(overlay.empty());
    ASSERT_TRUE(p.wait_for_log("FRONTEND", "[overlay] drawing mode: ", support::START_LIMIT));
    std::ofstream{send_first};
    std::optional<support::ScreenPicture> pic;
    // The first line on screen, and both pages done with their start (a busy machine takes its
    // time to load them); then the burst.
    ASSERT_TRUE(support::poll_until(support::START_LIMIT, [&] {
        pic = screen.picture_of(overlay);
        return pic && red_text(*pic) > END_MAX;
    }));
    pic->save_ppm(ARTEFACTS / "burst_first_line.ppm");
    ASSERT_TRUE(p.wait_for_log("FRONTEND", "[settings] page title: ", support::START_LIMIT));
    const auto before = settled_memory(p.pid(), support::START_LIMIT);
    std::ofstream{send_burst};

    ASSERT_TRUE(p.wait_for_log("IPC", "subtitle message source_len=3 ", support::STEP_LIMIT));
    const auto arrived = std::chrono::steady_clock::now();
    long red = 0;
    const bool shown = support::poll_until(support::STEP_LIMIT, [&] {
        pic = screen.picture_of(overlay);
        red = pic ? red_text(*pic) : 0;
        return red > END_MIN && red < END_MAX;
    });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - arrived);
    if (pic) pic->save_ppm(ARTEFACTS / "burst_last_line.ppm");
    // The web processes give back what the burst took.
    std::map<pid_t, long> after;
    support::poll_until(GIVE_BACK_LIMIT, [&] {
        std::this_thread::sleep_for(500ms);
        after = web_process_memory(p.pid());
        return after.size() == before.size() && std::all_of(after.begin(), after.end(), [&](const auto& a) {
                   return before.contains(a.first) && a.second < before.at(a.first) + GROWTH_LIMIT_KIB;
               });
    });
    std::printf("last line shown %lld ms after its record was read (red %ld)\n", static_cast<long long>(took.count()), red);
    for (const auto& [pid, kib] : before)
        std::printf("web process %d: %ld MiB before the burst, %ld MiB after\n", pid, kib / 1024,
                    after.contains(pid) ? after.at(pid) / 1024 : -1);
    ASSERT_TRUE(shown) << "red " << red;
    EXPECT_LT(took, BURST_LIMIT);
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [pid, kib] : after) {
        ASSERT_TRUE(before.contains(pid));
        EXPECT_LT(kib, before.at(pid) + GROWTH_LIMIT_KIB) << "web process " << pid;
    }

    p.send_signal(SIGTERM);
    p.wait_exit();
}

}  // namespace
