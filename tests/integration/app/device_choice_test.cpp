// The setup hook's capture-device choice and capture start against the private PulseAudio of the
// test desktop (default sink tessivane_speakers at 48 kHz, a second sink tessivane_headphones at
// 44.1 kHz, the microphone tessivane_mic), and against a sound server of the test's own.
#include "app/setup_hook.hpp"

#include "audio/capture_thread.hpp"
#include "audio/devices.hpp"
#include "config/commands.hpp"
#include "config/store.hpp"
#include "support/app_env.hpp"
#include "support/fake_audio_server.hpp"
#include "support/fake_audio_tone.hpp"
#include "support/skip.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool on_desktop() { return std::getenv("TESSIVANE_DESKTOP_TMP") != nullptr; }

float peak_of(const audio::AudioChunk& c) {
    float p = 0;
    for (float s : c.samples) p = std::max(p, std::fabs(s));
    return p;
}

bool logged(const std::filesystem::path& app_dir, const std::string& text, std::chrono::seconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (const auto& m : support::log_messages(app_dir, "AUDIO"))
            if (m == text) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

// A capture started by start_capture runs on a detached thread. At the end of its scope (declared
// after the sound server, so before the server goes) this ends it, the receiver's end failing its
// next send, and waits until it has stopped, so that it outlives neither the test's sound server
// nor the test program, whose exit would pull the log and the channel from under it.
class CaptureEnd {
public:
    CaptureEnd(util::Receiver<audio::AudioChunk>& rx, std::filesystem::path app_dir)
        : rx_(rx), app_dir_(std::move(app_dir)) {}
    CaptureEnd(const CaptureEnd&) = delete;
    CaptureEnd& operator=(const CaptureEnd&) = delete;
    ~CaptureEnd() {
        rx_.reset();
        EXPECT_TRUE(logged(app_dir_, "capture stopped")) << "the capture thread went on after its receiver's end";
    }

private:
    util::Receiver<audio::AudioChunk>& rx_;
    std::filesystem::path app_dir_;
};

// The first chunk louder than the tone's half within the limit, playing `tone` into `sink` meanwhile.
std::optional<audio::AudioChunk> loud_chunk(util::Receiver<audio::AudioChunk>& rx, const std::string& sink,
                                            const std::filesystem::path& tone, std::chrono::seconds limit) {
    std::atomic<bool> stop{false};
    std::thread player([&] {
        while (!stop) fake_audio::run_program({"paplay", "-d", sink, tone.string()});
    });
    std::optional<audio::AudioChunk> found;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!found && std::chrono::steady_clock::now() < deadline) {
        auto chunk = rx.recv_for(200ms);
        if (chunk && peak_of(*chunk) > 0.25f) found = std::move(chunk);
    }
    stop = true;
    player.join();
    return found;
}

TEST(DeviceChoiceOnPulseAudio, LogsAndSavesAsTheSettingsAndDefaultsDemand) {
    if (!on_desktop()) SKIP_MISSING() << "needs scripts/with-desktop";
    struct Row {
        app::SetupValues values;
        std::string device;
        bool loopback;
        std::vector<std::string> log;
    };
    const Row rows[] = {
        {{"", "", "loopback", 2}, "tessivane_speakers", true,
         {"auto-selected default output device: tessivane_speakers"}},
        {{"", "tessivane_headphones", "loopback", 2}, "tessivane_headphones", true, {}},
        {{"", "unplugged_sink", "loopback", 2}, "tessivane_speakers", true,
         {"saved output device 'unplugged_sink' is not available; following the default 'tessivane_speakers'"}},
        {{"", "", "MiXeD", 2}, "tessivane_speakers", true,
         {"mixed capture requested; falling back to loopback until dual-capture mixing is implemented",
          "auto-selected default output device: tessivane_speakers"}},
        {{"tessivane_mic", "", "microphone", 1}, "tessivane_mic", false, {}},
    };
    for (const auto& row : rows) {
        support::TempAppData appdata;
        auto choice = app::choose_capture_device(row.values, *audio::pulse_backend());
        EXPECT_EQ(choice.device, row.device) << row.values.output_device;
        EXPECT_EQ(choice.loopback, row.loopback) << row.values.output_device;
        EXPECT_EQ(support::log_messages(appdata.app_dir(), "AUDIO"), row.log) << row.values.output_device;
        const auto s = config::load_settings();
        EXPECT_EQ(s.audio.output_device, "") << "an output device is never saved for the user";
        EXPECT_EQ(s.audio.input_device, "") << "a stored microphone is never saved again";
    }
}

// The audio tab saved the headphones, which are not the default: the next start records them, and
// keeps to them.
TEST(DeviceChoiceOnPulseAudio, SavedOutputDeviceIsCapturedAfterARestart) {
    if (!on_desktop()) SKIP_MISSING() << "needs scripts/with-desktop";
    support::TempAppData appdata;
    auto tone = fake_audio::write_tone(appdata.dir(), 44100, 1.0);
    app::AppState state;
    auto [sender, receiver] = util::make_channel<audio::AudioChunk>();
    const CaptureEnd capture_end(receiver, appdata.app_dir());
    app::start_capture(state, app::choose_capture_device({"", "tessivane_headphones", "loopback", 2}, *audio::pulse_backend()),
                       std::move(sender));
    ASSERT_TRUE(logged(appdata.app_dir(), "opening capture device: id=tessivane_headphones name=Headphones loopback=true"));
    // Past two checks of the default device.
    std::this_thread::sleep_for(7s);
    auto chunk = loud_chunk(receiver, "tessivane_headphones", tone, 20s);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->sample_rate, 44100u);
    for (const auto& m : support::log_messages(appdata.app_dir(), "AUDIO")) {
        EXPECT_EQ(m.find("switching"), std::string::npos) << m;
        EXPECT_EQ(m.find("tessivane_speakers"), std::string::npos) << m;
    }
}

// Autostart racing the session's sound server: the program starts 10 s before it and records the
// default output device a few seconds after the server comes up.
TEST(DeviceChoiceOnPulseAudio, CaptureStartedBeforeTheSoundServerRecordsOnceItIsUp) {
    if (!on_desktop()) SKIP_MISSING() << "needs scripts/with-desktop (pulseaudio, pactl, paplay)";
    support::TempAppData appdata;
    fake_audio::PrivatePulse pulse;
    app::AppState state;
    auto [sender, receiver] = util::make_channel<audio::AudioChunk>();
    const CaptureEnd capture_end(receiver, appdata.app_dir());
    app::start_capture(state, app::choose_capture_device({"", "", "loopback", 2}, *audio::pulse_backend()),
                       std::move(sender));
    ASSERT_TRUE(logged(appdata.app_dir(), "no output device exists; capture waits for one"));
    std::this_thread::sleep_for(10s);
    ASSERT_TRUE(pulse.start({"module-null-sink sink_name=late_speakers rate=48000 channels=2"}));
    const auto up = std::chrono::steady_clock::now();
    auto tone = fake_audio::write_tone(appdata.dir(), 48000, 1.0);
    auto chunk = loud_chunk(receiver, "late_speakers", tone, 20s);
    ASSERT_TRUE(chunk.has_value()) << "nothing recorded after the sound server came up";
    const auto after = std::chrono::steady_clock::now() - up;
    std::printf("server up to first loud chunk: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
    EXPECT_LT(after, 10s);
    EXPECT_TRUE(logged(appdata.app_dir(), "capture device appeared: late_speakers"));
}

// Without a microphone the server's default source is a sink's monitor: microphone mode must not
// take it (it would record the computer's playback), and waits until a real input appears.
TEST(DeviceChoiceOnPulseAudio, MicrophoneModeNeverTakesAMonitorAndWaitsForAnInput) {
    if (!on_desktop()) SKIP_MISSING() << "needs scripts/with-desktop (pulseaudio, pactl, paplay)";
    support::TempAppData appdata;
    fake_audio::PrivatePulse pulse;
    ASSERT_TRUE(pulse.start({"module-null-sink sink_name=only_sink rate=48000 channels=2"}));
    std::string source;
    fake_audio::run_program({"pactl", "get-default-source"}, &source);
    ASSERT_EQ(source.rfind("only_sink.monitor", 0), 0u) << source;
    EXPECT_EQ(audio::default_input_device_id(), std::nullopt);

    auto choice = app::choose_capture_device({"", "", "microphone", 1}, *audio::pulse_backend());
    EXPECT_EQ(choice.device, "");
    EXPECT_EQ(config::load_settings().audio.input_device, "");
    app::AppState state;
    auto [sender, receiver] = util::make_channel<audio::AudioChunk>();
    const CaptureEnd capture_end(receiver, appdata.app_dir());
    app::start_capture(state, choice, std::move(sender));
    ASSERT_TRUE(logged(appdata.app_dir(), "no input device exists; capture waits for one"));
    std::this_thread::sleep_for(3s);
    for (const auto& m : support::log_messages(appdata.app_dir(), "AUDIO"))
        EXPECT_EQ(m.rfind("opening capture device", 0), std::string::npos) << m;

    ASSERT_EQ(fake_audio::run_program({"pactl", "load-module", "module-remap-source", "master=only_sink.monitor", "source_name=usb_mic",
                                       "source_properties=device.description=USBMic"}, &source), 0);
    EXPECT_TRUE(logged(appdata.app_dir(), "capture device appeared: usb_mic"));
    EXPECT_TRUE(logged(appdata.app_dir(), "opening capture device: id=usb_mic name=USBMic loopback=false"));
}

// The audio section of a settings file as the program reads it at start.
app::SetupValues values_from_file(const std::filesystem::path& app_dir, const std::string& audio) {
    std::filesystem::create_directories(app_dir / "config");
    std::ofstream(app_dir / "config" / "settings.json")
        << R"({"language":"en","overlay":true,"provider":"none","audio":)" << audio
        << R"(,"ipc":{"url":"ws://127.0.0.1:8765"}})";
    const auto s = config::load_settings();
    return {s.audio.chosen_input(), s.audio.chosen_output(), s.audio.capture_mode, s.audio.channels, 8765};
}

// An earlier version saved the default output device at every start: its file names the speakers
// without the user's mark. After the default moved to the headphones, the headphones are recorded.
TEST(DeviceChoiceOnPulseAudio, EarlierVersionsSavedDefaultFollowsTheNewDefault) {
    if (!on_desktop()) GTEST_SKIP() << "needs scripts/with-desktop (pulseaudio, pactl, paplay)";
    support::TempAppData appdata;
    fake_audio::PrivatePulse pulse;
    ASSERT_TRUE(pulse.start({"module-null-sink sink_name=old_speakers rate=48000 channels=2",
                             "module-null-sink sink_name=new_headphones rate=44100 channels=2"}));
    ASSERT_EQ(fake_audio::run_program({"pactl", "set-default-sink", "new_headphones"}), 0);
    auto values = values_from_file(
        appdata.app_dir(), R"({"input_device":"","output_device":"old_speakers","capture_mode":"loopback","channels":2})");
    EXPECT_EQ(values.output_device, "");
    auto choice = app::choose_capture_device(values, *audio::pulse_backend());
    EXPECT_EQ(choice.device, "new_headphones");
    app::AppState state;
    auto [sender, receiver] = util::make_channel<audio::AudioChunk>();
    const CaptureEnd capture_end(receiver, appdata.app_dir());
    app::start_capture(state, choice, std::move(sender));
    auto tone = fake_audio::write_tone(appdata.dir(), 44100, 1.0);
    auto chunk = loud_chunk(receiver, "new_headphones", tone, 20s);
    ASSERT_TRUE(chunk.has_value()) << "nothing recorded from the new default";
    EXPECT_EQ(chunk->sample_rate, 44100u);
    EXPECT_TRUE(logged(appdata.app_dir(), "auto-selected default output device: new_headphones"));

    // The audio tab's save of the speakers makes them the user's choice, kept over the default.
    ASSERT_TRUE(config::set_audio_device("output", "old_speakers").ok());
    values = values_from_file(
        appdata.app_dir(),
        R"({"input_device":"","output_device":"old_speakers","output_device_chosen":true,"capture_mode":"loopback","channels":2})");
    EXPECT_EQ(app::choose_capture_device(values, *audio::pulse_backend()).device, "old_speakers");
}

// A monitor saved as the microphone, even as the user's choice, records nothing: capture waits for
// a real input device, as without any.
TEST(DeviceChoiceOnPulseAudio, MonitorSavedAsTheMicrophoneIsNotRecorded) {
    if (!on_desktop()) GTEST_SKIP() << "needs scripts/with-desktop (pulseaudio, pactl, paplay)";
    support::TempAppData appdata;
    fake_audio::PrivatePulse pulse;
    ASSERT_TRUE(pulse.start({"module-null-sink sink_name=only_sink rate=48000 channels=2"}));
    for (const char* audio_section :
         {R"({"input_device":"only_sink.monitor","output_device":"","capture_mode":"microphone","channels":1})",
          R"({"input_device":"only_sink.monitor","output_device":"","capture_mode":"microphone","channels":1,"input_device_chosen":true})"}) {
        support::TempAppData folder;
        auto choice = app::choose_capture_device(values_from_file(folder.app_dir(), audio_section), *audio::pulse_backend());
        EXPECT_FALSE(choice.loopback);
        auto [sender, receiver] = util::make_channel<audio::AudioChunk>();
        // The capture thread's body on a thread of the test's, ended by the receiver's end.
        std::thread capture(audio::capture_thread_main, std::move(sender), choice.device, choice.chosen,
                            choice.channels, choice.loopback, audio::stream::CaptureDeps{});
        EXPECT_TRUE(logged(folder.app_dir(), "no input device exists; capture waits for one")) << audio_section;
        auto tone = fake_audio::write_tone(folder.dir(), 48000, 1.0);
        EXPECT_FALSE(loud_chunk(receiver, "only_sink", tone, 3s).has_value()) << "the speakers were recorded";
        receiver.reset();
        capture.join();
        for (const auto& m : support::log_messages(folder.app_dir(), "AUDIO")) {
            EXPECT_EQ(m.rfind("opening capture device", 0), std::string::npos) << m;
            EXPECT_EQ(m.rfind("capture device appeared", 0), std::string::npos) << m;
        }
    }
}

}  // namespace
