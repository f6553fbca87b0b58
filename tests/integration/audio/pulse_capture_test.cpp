// Capture against the private PulseAudio of the test desktop: devices, a played tone, silence, a
// muted microphone, following the default sink, a device that disappears, and the rest while
// nothing plays.
#include "audio/capture_thread.hpp"
#include "audio/devices.hpp"
#include "audio/published.hpp"
#include "config/store.hpp"
#include "platform/audio.hpp"
#include "platform/audio/record_stream.hpp"
#include "support/fake_audio.hpp"
#include "support/fake_audio_tone.hpp"
#include "support/skip.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

namespace {

using namespace std::chrono_literals;
using audio::AudioChunk;
using fake_audio::run_program;
using fake_audio::write_tone;

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

std::string default_sink() {
    std::string out;
    run_program({"pactl", "get-default-sink"}, &out);
    return trimmed(out);
}

float peak_of(const AudioChunk& c) {
    float p = 0;
    for (float s : c.samples) p = std::max(p, std::fabs(s));
    return p;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The capture thread of one test, on the real sound server, with the log and the settings in a
// private application folder. It ends when its receiver goes, also while nothing plays (silence
// sends nothing, so the receiver's end is asked for between packets).
class PulseCapture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("TESSIVANE_DESKTOP_TMP")) SKIP_MISSING() << "needs scripts/with-desktop";
        restore_sink_ = default_sink();
        tone48_ = write_tone(app.dir(), 48000, 1.5);
    }

    void TearDown() override {
        if (capture_.joinable()) {
            rx_.reset();
            eventually([&] { return done_.load(); });
            if (done_) {
                capture_.join();
            } else {
                capture_.detach();
                ADD_FAILURE() << "the capture thread did not end";
            }
        }
        if (!restore_sink_.empty()) run_program({"pactl", "set-default-sink", restore_sink_});
    }

    void start(std::string device, uint16_t channels, bool loopback = true) {
        auto [tx, rx] = util::make_channel<AudioChunk>();
        rx_ = std::move(rx);
        capture_ = std::thread([this, tx = std::move(tx), device, channels, loopback]() mutable {
            audio::capture_thread_main(std::move(tx), device, "", channels, loopback);
            done_ = true;
        });
    }

    bool logged(const std::string& prefix, std::chrono::seconds limit = 30s) {
        return eventually([&] { return app.count_prefix(prefix) > 0; }, limit);
    }

    fake_audio::PrivateAppData app;
    std::filesystem::path tone48_;
    util::Receiver<AudioChunk> rx_;
    std::thread capture_;
    std::atomic<bool> done_{false};
    std::string restore_sink_;
};

TEST_F(PulseCapture, ListsSinksAsOutputsFirstAndNeverAMonitor) {
    auto list = audio::list_devices();
    ASSERT_TRUE(list.ok()) << list.error();
    bool seen_input = false;
    std::map<std::string, std::pair<std::string, audio::DeviceKind>> by_id;
    for (const auto& d : *list) {
        if (d.kind == audio::DeviceKind::Input) seen_input = true;
        EXPECT_FALSE(seen_input && d.kind == audio::DeviceKind::Output) << "output after inputs: " << d.id;
        EXPECT_EQ(d.id.find(".monitor"), std::string::npos) << d.id;
        by_id[d.id] = {d.name, d.kind};
    }
    using K = audio::DeviceKind;
    EXPECT_EQ(by_id["tessivane_speakers"], std::make_pair(std::string("Speakers"), K::Output));
    EXPECT_EQ(by_id["tessivane_headphones"], std::make_pair(std::string("Headphones"), K::Output));
    EXPECT_EQ(by_id["tessivane_mic"], std::make_pair(std::string("Microphone"), K::Input));
    EXPECT_EQ(audio::default_output_device_id(), "tessivane_speakers");
    EXPECT_EQ(audio::default_input_device_id(), "tessivane_mic");
    EXPECT_EQ(audio::device_friendly_name("tessivane_headphones"), "Headphones");
    EXPECT_EQ(audio::device_friendly_name("no_such_device"), std::nullopt);
}

TEST_F(PulseCapture, ToneArrivesAtTheSinkRateWithTheChannelRule) {
    struct {
        const char* sink;    // where the tone plays (and the default sink)
        const char* device;  // what is captured
        bool loopback;
        uint32_t rate;
        uint16_t channels_setting, chunk_channels;
    } cases[] = {
        {"tessivane_speakers", "tessivane_speakers", true, 48000, 2, 2},
        {"tessivane_headphones", "tessivane_headphones", true, 44100, 1, 1},
        // The microphone is mono: a setting of 2 keeps its one channel.
        {"tessivane_mic_feed", "tessivane_mic", false, 48000, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        ASSERT_EQ(run_program({"pactl", "set-default-sink", c.sink}), 0);
        auto tone = write_tone(app.dir(), c.rate, 3.0);
        done_ = false;
        start(c.device, c.channels_setting, c.loopback);
        ASSERT_TRUE(logged(std::string("opening capture device: id=") + c.device));
        std::thread player([&] { run_program({"paplay", "-d", c.sink, tone.string()}); });
        std::vector<AudioChunk> loud;
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (loud.size() < 50 && std::chrono::steady_clock::now() < deadline) {
            auto chunk = rx_.recv_for(1s);
            if (chunk && peak_of(*chunk) > 0.25f) loud.push_back(std::move(*chunk));
        }
        // The level meter follows the tone while it plays.
        int loud_levels = 0;
        for (int i = 0; i < 20; ++i) {
            loud_levels += audio::get_audio_level() > 0.4f;
            std::this_thread::sleep_for(10ms);
        }
        player.join();
        ASSERT_EQ(loud.size(), 50u);
        EXPECT_GE(loud_levels, 15);
        for (const auto& chunk : loud) {
            EXPECT_EQ(chunk.sample_rate, c.rate);
            EXPECT_EQ(chunk.channels, c.chunk_channels);
            EXPECT_EQ(chunk.samples.size() % chunk.channels, 0u);
        }
        EXPECT_NEAR(peak_of(loud.back()), 0.5f, 0.03f);
        EXPECT_TRUE(logged("capture audible"));
        TearDown();
    }
}

// The server sends a fragment and, right behind it, the few frames its source posted over the
// fragment size. That remainder never becomes a chunk of its own (a frame to the backend): it goes
// out in front of the next fragment, so the tone still runs on without a gap or a step.
TEST_F(PulseCapture, AFragmentsRemainderGoesOutWithTheNextFragment) {
    auto tone = write_tone(app.dir(), 48000, 4.0);
    start("tessivane_speakers", 2);
    ASSERT_TRUE(logged("opening capture device: id=tessivane_speakers"));
    std::thread player([&] { run_program({"paplay", "-d", "tessivane_speakers", tone.string()}); });
    std::vector<AudioChunk> chunks;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    // Two seconds of the tone at full level, chunk after chunk.
    uint32_t frames = 0;
    while (frames < 96000 && std::chrono::steady_clock::now() < deadline) {
        auto chunk = rx_.recv_for(1s);
        if (!chunk) continue;
        if (chunks.empty() && peak_of(*chunk) < 0.45f) continue;
        frames += static_cast<uint32_t>(chunk->samples.size() / 2);
        chunks.push_back(std::move(*chunk));
    }
    player.join();
    ASSERT_GE(frames, 96000u);
    // A 440 Hz sine of amplitude 0.5 moves at most 0.029 between two frames at 48 kHz; a lost or
    // misplaced piece makes a step.
    float last = chunks.front().samples[0];
    size_t slivers = 0, steps = 0;
    for (const auto& c : chunks) {
        if (c.samples.size() / 2 <= 5) ++slivers;
        for (size_t i = 0; i < c.samples.size(); i += 2) {
            steps += std::fabs(c.samples[i] - last) > 0.04f;
            last = c.samples[i];
        }
    }
    EXPECT_EQ(slivers, 0u) << "of " << chunks.size() << " chunks";
    EXPECT_EQ(steps, 0u);
}

TEST_F(PulseCapture, PlayingStreamsOfOtherProgramsAreCounted) {
    auto backend = audio::pulse_backend();
    auto tone = write_tone(app.dir(), 48000, 3.0);
    EXPECT_EQ(*backend->active_render_sessions("tessivane_speakers"), 0u);
    std::thread player([&] { run_program({"paplay", "-d", "tessivane_speakers", tone.string()}); });
    EXPECT_TRUE(eventually([&] {
        auto n = backend->active_render_sessions("tessivane_speakers");
        return n.ok() && *n == 1;
    }));
    EXPECT_EQ(*backend->active_render_sessions("tessivane_headphones"), 0u);
    player.join();
    EXPECT_TRUE(eventually([&] { return *backend->active_render_sessions("tessivane_speakers") == 0; }));
    EXPECT_FALSE(backend->active_render_sessions("no_such_sink").ok());
}

TEST_F(PulseCapture, NothingPlayingSendsNoChunk) {
    start("tessivane_speakers", 2);
    ASSERT_TRUE(logged("capture format: 48000Hz 2ch 16-bit tag=1 float=false subfmt=s16le"));
    // A short tone first: the meter shows it, and only fragments read after it bring it to 0.
    std::thread player([&] { run_program({"paplay", "-d", "tessivane_speakers", tone48_.string()}); });
    EXPECT_TRUE(eventually([&] {
        auto chunk = rx_.recv_for(1s);
        return chunk && peak_of(*chunk) > 0.25f && audio::get_audio_level() > 0.25f;
    }));
    player.join();
    while (rx_.recv_for(500ms)) {
    }
    auto before = audio::stream::CAPTURE_HEARTBEAT_SECS.load();
    EXPECT_FALSE(rx_.recv_for(3s).has_value());
    // The device was read all along: the heartbeat moved and the meter shows silence.
    EXPECT_GT(audio::stream::CAPTURE_HEARTBEAT_SECS.load(), before);
    EXPECT_EQ(audio::get_audio_level(), 0.0f);
}

// A muted microphone delivers zeros: it stays open, so the first words after a long pause are
// recorded at once.
TEST_F(PulseCapture, SpeechAfterALongMuteIsRecordedAtOnce) {
    ASSERT_EQ(run_program({"pactl", "set-default-sink", "tessivane_mic_feed"}), 0);
    struct Unmute {
        ~Unmute() { run_program({"pactl", "set-source-mute", "tessivane_mic", "0"}); }
    } unmute;
    ASSERT_EQ(run_program({"pactl", "set-source-mute", "tessivane_mic", "1"}), 0);
    // The speaker talks all along; the microphone is muted for the first 20 s of it.
    auto tone = write_tone(app.dir(), 48000, 24.0);
    struct Player {
        std::thread t;
        ~Player() { t.join(); }
    } player{std::thread([&] { run_program({"paplay", "-d", "tessivane_mic_feed", tone.string()}); })};
    start("tessivane_mic", 1, false);
    ASSERT_TRUE(logged("capture format: 48000Hz 1ch"));
    std::this_thread::sleep_for(20s);
    EXPECT_FALSE(rx_.try_recv().has_value()) << "a muted microphone sends nothing";
    ASSERT_EQ(run_program({"pactl", "set-source-mute", "tessivane_mic", "0"}), 0);
    const auto unmuted = std::chrono::steady_clock::now();
    std::optional<AudioChunk> first;
    while (!first && std::chrono::steady_clock::now() - unmuted < 10s) {
        auto chunk = rx_.recv_for(100ms);
        if (chunk && peak_of(*chunk) > 0.25f) first = std::move(chunk);
    }
    ASSERT_TRUE(first.has_value());
    const auto after = std::chrono::steady_clock::now() - unmuted;
    std::printf("unmute to first loud chunk: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(after).count()));
    EXPECT_LT(after, 500ms);
    EXPECT_EQ(app.count_prefix("opening capture device: "), 1u) << "the microphone was never reopened";
}

// With no output device chosen, capture follows the default sink, and leaves the setting empty.
TEST_F(PulseCapture, FollowsTheDefaultSinkWithoutSavingIt) {
    start("tessivane_speakers", 2);
    ASSERT_TRUE(logged("capture format: 48000Hz"));
    ASSERT_EQ(run_program({"pactl", "set-default-sink", "tessivane_headphones"}), 0);
    EXPECT_TRUE(logged("default output device changed from 'tessivane_speakers' to 'tessivane_headphones'"));
    EXPECT_TRUE(logged("switching capture device from 'tessivane_speakers' to 'tessivane_headphones' due "
                       "to zero-frame fallback"));
    EXPECT_TRUE(logged("opening capture device: id=tessivane_headphones name=Headphones loopback=true"));
    EXPECT_TRUE(logged("capture format: 44100Hz 2ch"));
    EXPECT_EQ(config::load_settings().audio.output_device, "");
}

TEST_F(PulseCapture, UnloadedDeviceMakesTheSessionRetry) {
    std::string index;
    ASSERT_EQ(run_program({"pactl", "load-module", "module-null-sink", "sink_name=tessivane_extra", "rate=32000",
                   "sink_properties=device.description=Extra"},
                  &index),
              0);
    index = trimmed(index);
    struct Unload {
        std::string index;
        bool done = false;
        void operator()() {
            if (!done) run_program({"pactl", "unload-module", index});
            done = true;
        }
        ~Unload() { (*this)(); }
    } unload{index};
    ASSERT_EQ(run_program({"pactl", "set-default-sink", "tessivane_extra"}), 0);
    start("tessivane_extra", 2);
    ASSERT_TRUE(logged("capture format: 32000Hz"));
    unload();
    EXPECT_TRUE(logged("GetBuffer failed: "));
    EXPECT_TRUE(logged("capture session ended with error; retrying in 2s (consecutive errors: 1)"));
    // The server chose another default: the next session goes there.
    EXPECT_TRUE(logged("configured loopback device 'tessivane_extra' is not current default"));
    EXPECT_TRUE(logged("switching capture device from 'tessivane_extra' to "));
}

}  // namespace

// With nothing playing, a loopback stream rests once it has read silence for a while; a program
// that starts playing wakes it. Beside it a stream on the same monitor that never rests: the
// resting one hears the tone alike, sample for sample, but for at most the fragment the server
// had under way when a busy machine let the wake come late.
TEST_F(PulseCapture, ARestingStreamWakesWhenAProgramPlays) {
    auto opened = audio::pulse_backend()->open("tessivane_speakers", true);
    ASSERT_TRUE(opened.ok()) << opened.error();
    audio::RecordStream& resting = **opened;
    pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    audio::pulse::PulseRecordStream awake("tessivane_speakers.monitor", spec, map);
    struct Reader {
        audio::RecordStream& stream;
        std::vector<int16_t> heard;  // the first channel of every fragment with sound
        bool drain() {
            for (;;) {
                auto p = stream.read();
                if (!p.ok()) return false;
                if (p->frames == 0) return true;
                if (p->data && !p->silent) {
                    for (uint32_t f = 0; f < p->frames; ++f) {
                        int16_t v;
                        std::memcpy(&v, p->data + 4 * f, 2);
                        heard.push_back(v);
                    }
                }
                if (!stream.release().ok()) return false;
            }
        }
    } readers[] = {{resting, {}}, {awake, {}}};
    for (auto& r : readers) {
        ASSERT_TRUE(r.stream.initialize().ok());
        ASSERT_TRUE(r.stream.start().ok());
    }
    auto read_until = [&](auto until) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!until()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (!readers[0].drain() || !readers[1].drain()) return false;
            resting.wait(5ms);
            awake.wait(0ms);
        }
        return true;
    };
    ASSERT_TRUE(read_until([&] { return resting.resting(); }));
    EXPECT_FALSE(awake.resting());
    auto tone = write_tone(app.dir(), 48000, 1.5);
    std::thread player([&] { run_program({"paplay", "-d", "tessivane_speakers", tone.string()}); });
    bool woke = read_until([&] { return !resting.resting(); });
    // The tone and the silence behind it, until the stream rests again.
    bool rested = woke && read_until([&] { return resting.resting(); });
    player.join();
    ASSERT_TRUE(rested);
    ASSERT_TRUE(read_until([&] { return readers[1].heard.size() >= readers[0].heard.size(); }));
    auto sound = [](const std::vector<int16_t>& v) {
        auto first = std::find_if(v.begin(), v.end(), [](int16_t x) { return x != 0; });
        auto last = std::find_if(v.rbegin(), v.rend(), [](int16_t x) { return x != 0; }).base();
        return first < last ? std::vector<int16_t>(first, last) : std::vector<int16_t>();
    };
    const auto heard_resting = sound(readers[0].heard);
    const auto heard_awake = sound(readers[1].heard);
    EXPECT_GT(heard_awake.size(), 48000u) << "the tone plays 1.5 s";
    ASSERT_LE(heard_resting.size(), heard_awake.size());
    const size_t fragment = pa_usec_to_bytes(audio::pulse::REQUESTED_FRAGSIZE_USEC, &spec) / 4;
    EXPECT_LE(heard_awake.size() - heard_resting.size(), fragment + 1);
    EXPECT_TRUE(std::equal(heard_resting.begin(), heard_resting.end(), heard_awake.end() - heard_resting.size()));
    (void)resting.stop();
    (void)awake.stop();
}
