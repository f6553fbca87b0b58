// Autostart racing the session's sound server: the program starts 10 s before PulseAudio, and
// speech played once the server is up still becomes a subtitle.
#include "support/app_process.hpp"
#include "support/fake_audio_server.hpp"
#include "support/skip.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* BINARY = TESSIVANE_BINARY_DIR "/tessivane";

TEST(LateSoundServer, ProgramStartedBeforeTheSoundServerShowsSubtitlesOnceItIsUp) {
    if (!std::getenv("TESSIVANE_DESKTOP_TMP")) SKIP_MISSING() << "needs scripts/with-desktop";
    support::ProgramEnv env(BINARY);
    fake_audio::PrivatePulse pulse;  // not running yet; the program is pointed at it
    env.env.emplace_back("PULSE_SERVER", pulse.server());
    // 1.2 s of tone, then a faint noise tail that ends the stand-in's utterance.
    const fs::path sound = env.appdata() / "tone.wav";
    ASSERT_TRUE(support::run_output("sox -n -r 48000 -c 2 -b 16 " + sound.string() +
                                    " synth 1.2 sine 440 vol 0.5 : synth 1.5 whitenoise vol 0.002"));

    support::Program p(env);
    ASSERT_TRUE(p.wait_for_log("AUDIO", "no output device exists; capture waits for one", support::START_LIMIT));
    ASSERT_TRUE(p.wait_for_log("IPC", "asr_connection state=ok"));
    std::this_thread::sleep_until(p.started_at() + 10s);

    ASSERT_TRUE(pulse.start({"module-null-sink sink_name=late_speakers rate=48000 channels=2"}));
    const auto up = std::chrono::steady_clock::now();
    ASSERT_TRUE(p.wait_for_log("AUDIO", "capture device appeared: late_speakers"));
    ASSERT_TRUE(p.wait_for_log("AUDIO", "capture format: 48000Hz 2ch"));
    ASSERT_TRUE(support::run_output("paplay -d late_speakers " + sound.string() + " >/dev/null 2>&1"));
    ASSERT_TRUE(p.wait_for_log("IPC", "subtitle message source_len=16 has_translated=true is_final=true"));
    const auto after = std::chrono::steady_clock::now() - up;
    std::printf("sound server up to the subtitle: %lld ms (2.7 s of sound included)\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));

    p.send_signal(SIGTERM);
    p.wait_exit();
}

}  // namespace
