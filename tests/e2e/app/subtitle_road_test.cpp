// From the loudspeaker to the overlay: the program started as a user would, a tone played into
// the default sink, PCMB frames at the stand-in backend, the subtitle drawn by the overlay page in
// the saved style (red text), and hidden again after hide_delay_ms. Screenshots are kept as test
// artefacts.
#include "support/app_process.hpp"
#include "support/overlay_run.hpp"
#include "support/overlay_screen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using support::ARTEFACTS;
using support::BINARY;
using support::COMMAND_TOOL;

// The saved style's hide_delay_ms: long enough for a busy machine to take its screenshots.
constexpr auto HIDE_DELAY = 6000ms;

std::vector<nlohmann::json> records(const fs::path& file, const std::string& event) {
    std::vector<nlohmann::json> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", "") == event) out.push_back(std::move(j));
    }
    return out;
}

TEST(SubtitleRoad, ToneBecomesASubtitleOnTheOverlayAndIsHiddenAgain) {
    fs::create_directories(ARTEFACTS);
    support::ProgramEnv env(BINARY);
    const fs::path record = env.appdata() / "backend-record.jsonl";
    env.env.emplace_back("TESSIVANE_FAKE_RECORD", record.string());
    // 1.2 s of tone, then a faint noise tail: the stand-in ends an utterance after 0.3 s of quiet
    // sound, and the capture sends nothing for exact digital silence.
    const fs::path sound = env.appdata() / "tone.wav";
    ASSERT_TRUE(support::run_output("sox -n -r 48000 -c 2 -b 16 " + sound.string() +
                                    " synth 1.2 sine 440 vol 0.5 : synth 1.5 whitenoise vol 0.002"));

    // The saved style the page must apply.
    ASSERT_TRUE(support::run_output("APPDATA=" + env.appdata().string() + " " + COMMAND_TOOL +
                                    " apply_subtitle_style '{\"style\":{\"font_color\":\"#ff0000\",\"hide_delay_ms\":6000}}'"
                                    " >/dev/null 2>&1"));

    support::Program p(env);
    ASSERT_TRUE(p.wait_for_log("LICENSE", "no auth token found; opening account panel", support::START_LIMIT));
    const auto shown_after = std::chrono::steady_clock::now() - p.started_at();
    std::printf("start-up to overlay shown: %lld ms (pauses of 3500 ms included)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(shown_after).count()));
    ASSERT_TRUE(p.wait_for_log("HOTKEY", "registered 'Ctrl+Shift+L' for ToggleLock"));
    ASSERT_TRUE(p.wait_for_log("IPC", "asr_connection state=ok"));
    ASSERT_TRUE(p.wait_for_log("AUDIO", "capture format: "));

    const std::string overlay = support::wait_for_overlay_window();
    ASSERT_FALSE(overlay.empty());
    auto page_failure = [&] { return support::page_start_failure(env.app_dir(), "overlay"); };
    // The overlay's page has started (a busy machine takes its time to load it).
    ASSERT_TRUE(p.wait_for_log("FRONTEND", "[overlay] page title: "));
    // The idle overlay shows no red.
    long baseline = 0;
    ASSERT_TRUE(support::poll_until(support::STEP_LIMIT, [&] {
        baseline = support::red_amount(overlay, ARTEFACTS / "overlay_idle.png");
        return baseline >= 0;
    }));
    EXPECT_EQ(page_failure(), "");

    const auto play_start = std::chrono::steady_clock::now();
    ASSERT_TRUE(support::run_output("paplay -d tessivane_speakers " + sound.string() + " >/dev/null 2>&1 &"));

    // The backend heard PCMB frames of the default sink's monitor.
    ASSERT_TRUE(support::poll_until(support::STEP_LIMIT, [&] { return !records(record, "pcmb").empty(); }));
    const auto frame = records(record, "pcmb").front();
    EXPECT_EQ(frame["rate"], 48000);
    EXPECT_EQ(frame["channels"], 2);

    // The final line came back and the overlay draws it. The page gets the line after the log
    // has it and hides it hide_delay_ms later: until two thirds of that have passed since the
    // test read the line in the log, the subtitle is certainly still shown.
    ASSERT_TRUE(p.wait_for_log("IPC", "subtitle message source_len=16 has_translated=true is_final=true"));
    const auto final_seen = std::chrono::steady_clock::now();
    const auto surely_shown_until = final_seen + HIDE_DELAY * 2 / 3;
    auto left = [&](std::chrono::steady_clock::time_point until) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    };
    long drawn = 0;
    ASSERT_TRUE(support::poll_until(left(final_seen + HIDE_DELAY), [&] {
        drawn = support::red_amount(overlay, ARTEFACTS / "overlay_subtitle.png");
        return drawn > baseline + 300;
    })) << "baseline " << baseline << ", with subtitle " << drawn;
    // The page cross-fades from its idle text: measure the settled picture.
    drawn = support::settled_red_amount(overlay, ARTEFACTS / "overlay_subtitle.png", left(surely_shown_until));
    ASSERT_GT(drawn, baseline + 300);
    std::printf("overlay screenshot with the subtitle: %s\n", (ARTEFACTS / "overlay_subtitle.png").c_str());
    EXPECT_EQ(page_failure(), "");

    // Still shown well before hide_delay_ms has passed...
    std::this_thread::sleep_until(final_seen + HIDE_DELAY / 3);
    const long before_hide = support::red_amount(overlay, ARTEFACTS / "overlay_before_hide.png");
    if (std::chrono::steady_clock::now() < surely_shown_until) {
        EXPECT_GT(before_hide, drawn * 9 / 10);
    }
    // ...and fading once it has. (Under Xvfb WebKit at times leaves a CSS fade half-way until
    // something repaints the window, so a clear drop is the sign that the page hid the lines.)
    long after = 0;
    EXPECT_TRUE(support::poll_until(HIDE_DELAY + 10s, [&] {
        after = support::red_amount(overlay, ARTEFACTS / "overlay_hidden.png");
        return after >= 0 && after < drawn * 8 / 10;
    })) << "with subtitle " << drawn << ", after the hide delay " << after;
    // The final line cannot come before the tone and 0.3 s of quiet have played, and the hide
    // follows it by hide_delay_ms.
    EXPECT_GE(std::chrono::steady_clock::now() - play_start, 1500ms + HIDE_DELAY - 300ms);
    EXPECT_EQ(page_failure(), "");

    p.send_signal(SIGTERM);
    p.wait_exit();
}

}  // namespace
