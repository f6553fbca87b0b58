// The overlay over what the user watches, on the screen: the program started as a user would over a
// background of a known colour, and a focused full-screen window of another colour over that. The
// window does not cover the overlay's subtitles, also once it is raised again. Run on every desktop
// the tests offer (with and without a compositor, under openbox and fluxbox). Pictures are kept as
// test artefacts.
#include "support/app_process.hpp"
#include "support/desktop_windows.hpp"
#include "support/overlay_screen.hpp"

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

constexpr const char* BINARY = TESSIVANE_BINARY_DIR "/tessivane";
constexpr const char* COMMAND_TOOL = TESSIVANE_BINARY_DIR "/tessivane-cmd";
const fs::path ARTEFACTS = fs::path(TESSIVANE_BINARY_DIR) / "tests" / "artefacts";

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

std::string subtitle(const std::string& text) {
    return nlohmann::json{{"type", "subtitle"}, {"text", text}, {"is_final", true}}.dump();
}

std::string mode_name(const support::Screen& screen) { return screen.composited() ? "composited" : "uncomposited"; }

// The program with red text that fades `hide_delay` after each line, its settings panel away from
// the overlay, and the stand-in's lines at the given delays.
struct OverlayRun {
    support::ProgramEnv env{BINARY};
    std::unique_ptr<support::Program> program;
    std::string overlay;

    bool start(const std::vector<int>& line_delays_ms, std::chrono::milliseconds hide_delay = HIDE_DELAY) {
        if (!support::run_output("APPDATA=" + env.appdata().string() + " " + COMMAND_TOOL +
                                 " apply_subtitle_style '{\"style\":{\"font_color\":\"#ff0000\",\"font_size\":40,"
                                 "\"hide_delay_ms\":" +
                                 std::to_string(hide_delay.count()) + "}}' >/dev/null 2>&1"))
            return false;
        nlohmann::json settings = nlohmann::json::parse(std::ifstream(env.settings_path()), nullptr, false);
        if (!settings.is_object()) return false;
        settings["settings_panel"] = {{"x", 1250}, {"y", 20}, {"width", 640}, {"height", 540}};
        env.write_settings(settings.dump());
        nlohmann::json steps = nlohmann::json::array();
        for (int ms : line_delays_ms) steps.push_back({{"after_ms", ms}, {"text", subtitle(LINE)}});
        const fs::path script = env.appdata() / "script.json";
        std::ofstream(script) << steps.dump();
        env.env.emplace_back("TESSIVANE_FAKE_SCRIPT", script.string());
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

}  // namespace
