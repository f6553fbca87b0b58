// A backend that sends huge subtitles: the program started as a user would, a stand-in that sends
// a 16 MiB subtitle and twenty of 900 KB, then a short line. The overlay goes on drawing and the
// web process stays small. Screenshots are kept as test artefacts.
#include "support/app_process.hpp"
#include "support/overlay_run.hpp"
#include "support/overlay_screen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using support::ARTEFACTS;
using support::BINARY;
using support::COMMAND_TOOL;

// Red amounts (support::red_amount) in the default style with the font colour #ff0000: the two
// shown rows of a long line measure about 4360 and "end" alone about 80; while the page
// cross-fades, and at times after it under Xvfb, parts of the rows stay beside it (up to 1000).
constexpr long LONG_LINES_MIN = 2000;
constexpr long SHORT_LINE_MIN = 30;

// Resident memory of the program's web processes (its children named WebKitWebProcess), the
// largest, in KiB.
long web_process_rss_kib(pid_t program) {
    long largest = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != program || line.substr(open + 1, close - open - 1).rfind("WebKitWebProces", 0) != 0) continue;
        std::ifstream status(entry.path() / "status");
        for (std::string key; status >> key;) {
            if (key == "VmRSS:") {
                long kib = 0;
                status >> kib;
                largest = std::max(largest, kib);
                break;
            }
            status.ignore(1 << 12, '\n');
        }
    }
    return largest;
}

TEST(OversizedSubtitle, OverlayGoesOnDrawingAndTheWebProcessStaysSmall) {
    fs::create_directories(ARTEFACTS);
    support::ProgramEnv env(BINARY);
    const auto subtitle = [](const std::string& text) {
        return nlohmann::json{{"type", "subtitle"}, {"text", text}}.dump();
    };
    nlohmann::json steps = nlohmann::json::array();
    steps.push_back({{"after_ms", 3000}, {"text", subtitle(std::string(16 << 20, 'x'))}});
    for (int i = 0; i < 20; ++i) steps.push_back({{"after_ms", 50}, {"text", subtitle(std::string(900000, 'y'))}});
    // Time for the long lines' picture to settle before the short line comes.
    steps.push_back({{"after_ms", 8000}, {"text", subtitle("end")}});
    const fs::path script = env.appdata() / "script.json";
    std::ofstream(script) << steps.dump();
    env.env.emplace_back("TESSIVANE_FAKE_SCRIPT", script.string());
    const std::string style = R"('{"style":{"font_color":"#ff0000","hide_delay_ms":0}}')";
    ASSERT_TRUE(support::run_output("APPDATA=" + env.appdata().string() + " " + COMMAND_TOOL +
                                    " apply_subtitle_style " + style + " >/dev/null 2>&1"));

    support::Program p(env);
    ASSERT_TRUE(p.wait_for_log("IPC", "asr_connection state=ok", support::START_LIMIT));
    const std::string overlay = support::wait_for_overlay_window();
    ASSERT_FALSE(overlay.empty());
    const long before = web_process_rss_kib(p.pid());

    ASSERT_TRUE(p.wait_for_log("IPC", "dropped a backend message over 1048576 bytes"));
    ASSERT_TRUE(p.wait_for_log("IPC", "subtitle message source_len=900000 "));
    // The long lines are drawn (cut) ...
    long long_lines = 0;
    ASSERT_TRUE(support::poll_until(support::STEP_LIMIT, [&] {
        long_lines = support::red_amount(overlay, ARTEFACTS / "overlay_long_lines.png");
        return long_lines > LONG_LINES_MIN;
    })) << long_lines;
    // (the page cross-fades from its idle text, and a page busy with the long texts can hold a
    // picture of the fade for seconds: once past the mark, measure the settled picture)
    long_lines = std::max(long_lines, support::settled_red_amount(overlay, ARTEFACTS / "overlay_long_lines.png", 3s));
    // ... and the short line after them replaces them.
    ASSERT_TRUE(p.wait_for_log("IPC", "subtitle message source_len=3 "));
    const auto short_seen = std::chrono::steady_clock::now();
    long short_line = 0;
    ASSERT_TRUE(support::poll_until(support::STEP_LIMIT, [&] {
        short_line = support::red_amount(overlay, ARTEFACTS / "overlay_after_long_lines.png");
        return short_line > SHORT_LINE_MIN && short_line < long_lines / 2;
    })) << "long lines " << long_lines << ", short line " << short_line;
    const auto drawn_after = std::chrono::steady_clock::now() - short_seen;
    const long after = web_process_rss_kib(p.pid());
    std::printf("red amount: long lines %ld, short line %ld; short line drawn %lld ms after it arrived; web "
                "process %ld MiB before, %ld MiB after\n",
                long_lines, short_line,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(drawn_after).count()),
                before / 1024, after / 1024);
    EXPECT_GT(after, 0);
    EXPECT_LT(after, 600 * 1024);

    p.send_signal(SIGTERM);
    p.wait_exit();
}

}  // namespace
