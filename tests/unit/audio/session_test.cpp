// The capture session machine over a scripted sound server and a manual clock: chunks, silence,
// the stall rule, the chosen and default output devices, failures, the back-off and switches.
#include "audio/session.hpp"

#include "audio/published.hpp"
#include "config/store.hpp"
#include "support/fake_audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using audio::AudioChunk;
using audio::stream::CaptureDeps;
using audio::stream::CaptureParams;
using audio::stream::SessionOutcome;
using fake_audio::float_format;
using fake_audio::Read;
using fake_audio::StreamScript;
using Kind = SessionOutcome::Kind;

// Plays scripted streams from a fake backend through run_capture_session and capture_loop, then
// checks the chunks sent, the published level, the log lines, the outcome and the time spent. Time
// is the manual clock's: an empty poll takes 5 ms and a read with data takes none, so a number of
// polls converts directly into seconds. Opened streams take the queued scripts in order. A session
// ends through a failed read in its script or through one of its own rules, and a loop ends when a
// session finds the receiver gone.
std::vector<float> tone(uint32_t frames, uint16_t channels, float level = 0.5f) {
    std::vector<float> s(static_cast<size_t>(frames) * channels);
    // i / channels is the frame number, so all channels of a frame share one value and the sign
    // flips from frame to frame. Peak and RMS both equal the level, and averaging the channels of
    // a frame leaves it unchanged.
    for (size_t i = 0; i < s.size(); ++i) s[i] = (i / channels) % 2 ? -level : level;
    return s;
}

Read tone_read(uint16_t channels = 2) { return Read::floats(tone(480, channels), channels); }
// A packet full of zeros still counts as data. Read::empty() brings no packet at all, and the
// stall rule depends on that difference.
Read zeros_read(uint16_t channels = 2) { return Read::floats(std::vector<float>(480 * channels), channels); }

// Fragments every other read (a poll in between finds nothing), as a live device delivers them.
std::function<Read(uint64_t)> every_other(std::function<Read(uint64_t)> data) {
    // Reads 0, 2, 4 become fragments 0, 1, 2, so the callback counts fragments, not reads. The odd
    // reads move the clock by 5 ms each: 1400 fragments last 7 s.
    return [data](uint64_t i) { return i % 2 == 0 ? data(i / 2) : Read::empty(); };
}

// Every run in a test shares this channel, clock, log and backend, so unused scripts, undrained
// chunks and counters such as stops carry over from one run to the next.
class Session : public ::testing::Test {
protected:
    Session() {
        auto [tx, rx] = util::make_channel<AudioChunk>();
        tx_ = std::move(tx);
        rx_ = std::move(rx);
        backend->names = {{"spk", "Speakers"}, {"hp", "Headphones"}, {"mic", "Microphone"}};
        // The id that params() uses unless told otherwise. A loopback session compares its device
        // with the default before opening, so another value here would make it return SwitchDevice
        // at once.
        backend->default_out = "spk";
        // The published values are the process's own; a test before this one may have set them.
        audio::stream::store_peak_level(0.0f);
        audio::stream::CAPTURE_HEARTBEAT_SECS.store(0);
        audio::stream::CAPTURE_LAST_AUDIBLE_SECS.store(0);
    }

    CaptureDeps deps() {
        // Backend and clock are the fixture's own, so a test can change them from inside a script
        // and inspect them after the session has returned.
        CaptureDeps d;
        d.backend = backend;
        d.clock = &clock;
        return d;
    }

    CaptureParams params(std::string id = "spk", bool loopback = true, uint16_t target = 2,
                         std::string chosen = "") {
        // The target fills both channel fields, and the rate asked for stays 48000 even when a
        // script delivers 44100. An empty chosen id means that no output device was saved, so
        // loopback follows the default.
        return CaptureParams{tx_, std::move(id), 48000, target, target, loopback, std::move(chosen)};
    }

    // One session without the loop around it: no pause or retry follows, and the outcome itself
    // can be checked.
    SessionOutcome run(CaptureParams p) { return audio::stream::run_capture_session(p, deps()); }

    std::vector<AudioChunk> chunks() {
        // Drains the channel without waiting, so a later call returns only what was sent since
        // this one.
        std::vector<AudioChunk> out;
        while (auto c = rx_.try_recv()) out.push_back(std::move(*c));
        return out;
    }

    // A stream that plays `reads` and then dies.
    static StreamScript script(std::vector<Read> reads, audio::StreamFormat f = float_format(48000, 2)) {
        StreamScript s;
        s.format = f;
        // The first failed read then ends the session. With this flag off, the session keeps
        // reading until READ_FAILURE_LIMIT failures.
        s.dead_after_error = true;
        // The reads are captured by value because the script outlives this call. An index past the
        // end fails, so script({}) opens and starts normally and dies at its first read.
        s.next = [reads](uint64_t i) { return i < reads.size() ? reads[i] : Read::failure("gone"); };
        return s;
    }

    fake_audio::PrivateAppData app;
    fake_audio::ManualClock clock;
    // Built from the clock's address, so the clock is declared above it: it is constructed first
    // and destroyed after this pointer.
    std::shared_ptr<fake_audio::FakeBackend> backend = std::make_shared<fake_audio::FakeBackend>(&clock);
    util::Sender<AudioChunk> tx_;
    util::Receiver<AudioChunk> rx_;
};

// Only stereo with a target of one channel is mixed down; the other cases keep the device's count.
// The sample count is 480 frames times the channels sent, so six channels give 2880.
TEST_F(Session, ChunksCarryTheDeviceRateAndTheChannelRule) {
    struct {
        uint32_t rate;
        uint16_t device_channels, target;
        size_t samples;
        uint16_t channels;
    } cases[] = {
        {48000, 2, 2, 960, 2},  // stereo kept
        {48000, 2, 1, 480, 1},  // mixed down
        {44100, 6, 2, 2880, 6},  // any other count keeps the device's six
        {44100, 1, 1, 480, 1},  // mono stays mono
    };
    for (const auto& c : cases) {
        backend->scripts.push_back(script({tone_read(c.device_channels)}, float_format(c.rate, c.device_channels)));
        // A microphone run skips the default output check, and Retry is just the script's final
        // failure after its one fragment.
        EXPECT_EQ(run(params("mic", false, c.target)).kind, Kind::Retry);
        auto got = chunks();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].sample_rate, c.rate);
        EXPECT_EQ(got[0].channels, c.channels);
        EXPECT_EQ(got[0].samples.size(), c.samples);
        if (c.target == 1 && c.device_channels == 2) {
            // Both channels hold 0.5 in the first frame, so their average is 0.5, where a plain
            // sum would give 1.0.
            EXPECT_FLOAT_EQ(got[0].samples[0], 0.5f);
        }
    }
}

TEST_F(Session, LevelIsTheLastFragmentsPeakAlsoAfterTheSessionEnds) {
    std::vector<float> levels;
    StreamScript s = script({});
    s.next = [&levels](uint64_t i) {
        // Taken before this read's data is metered, so entry i + 1 shows the effect of read i: the
        // zeros of read 4 appear as 0.0 in entry 5, and the tone of read 6 as 0.5 in entry 7.
        levels.push_back(audio::get_audio_level());
        if (i == 0) return tone_read();
        if (i < 4) return Read::empty();
        if (i == 4) return zeros_read();
        if (i == 5) return Read::empty();
        return i == 6 ? tone_read() : Read::failure("gone");
    };
    backend->scripts.push_back(s);
    EXPECT_EQ(run(params("mic", false)).kind, Kind::Retry);
    // Seen before each read: the tone's peak survives the empty polls, zeros bring it to 0.
    EXPECT_EQ(levels, (std::vector<float>{0.0f, 0.5f, 0.5f, 0.5f, 0.5f, 0.0f, 0.0f, 0.5f}));
    // None of the published values is reset when a session ends.
    EXPECT_EQ(audio::get_audio_level(), 0.5f);
}

TEST_F(Session, SilentFragmentSendsNothingAndPeakIsZero) {
    Read flagged = tone_read();
    flagged.silent = true;  // flagged although it carries data
    backend->scripts.push_back(script({tone_read(), flagged}));
    backend->scripts.push_back(script({zeros_read()}));
    float level_after_flagged = -1;
    // The init-capture copies the old function before the assignment replaces it, so the wrapper
    // calls the original script and not itself.
    backend->scripts.front().next = [&, inner = backend->scripts.front().next](uint64_t i) {
        // Read 1 delivers the flagged fragment, so read 2 is the first moment its level can be
        // seen. The start value of -1 would remain if that read never came.
        if (i == 2) level_after_flagged = audio::get_audio_level();
        return inner(i);
    };
    EXPECT_EQ(run(params("mic", false)).kind, Kind::Retry);
    EXPECT_EQ(chunks().size(), 1u);
    EXPECT_EQ(level_after_flagged, 0.0f);
    EXPECT_EQ(run(params("mic", false)).kind, Kind::Retry);
    // These zeros carry no silent flag: the samples alone are enough to hold the chunk back.
    EXPECT_TRUE(chunks().empty());
}

TEST_F(Session, OpeningLinesAndFailures) {
    StreamScript init_fails = script({});
    init_fails.init_error = "No such entity (code 5)";
    StreamScript start_fails = script({});
    start_fails.start_error = "Bad state (code 15)";
    backend->scripts.push_back(init_fails);
    backend->scripts.push_back(start_fails);
    // The first run takes the script that fails to initialise, the second the one that fails to
    // start. Both log the format first, as it is known before either step.
    EXPECT_EQ(run(params()).kind, Kind::Retry);
    EXPECT_EQ(run(params()).kind, Kind::Retry);
    // The id has no entry in names, hence "unknown" in its opening line, and both scripts are
    // already used up.
    EXPECT_EQ(run(params("nameless", false)).kind, Kind::Retry);  // open fails: no line of its own
    EXPECT_EQ(app.messages(),
              (std::vector<std::string>{
                  "opening capture device: id=spk name=Speakers loopback=true",
                  "capture format: 48000Hz 2ch 32-bit tag=3 float=true subfmt=float32le",
                  "Initialize failed: hr=No such entity (code 5) device='spk'",
                  "opening capture device: id=spk name=Speakers loopback=true",
                  "capture format: 48000Hz 2ch 32-bit tag=3 float=true subfmt=float32le",
                  "Start failed: hr=Bad state (code 15) device='spk'",
                  "opening capture device: id=nameless name=unknown loopback=false",
              }));
}

// Before anything is opened: the chosen output device while it exists, else the default.
TEST_F(Session, LoopbackKeepsTheChosenDeviceElseFollowsTheDefault) {
    const std::vector<audio::DeviceInfo> both{{"spk", "Speakers"}, {"hp", "Headphones"}};
    struct {
        const char* name;
        std::string current, chosen;
        std::vector<audio::DeviceInfo> outputs;
        Kind outcome;
        std::string device, line;
    } cases[] = {
        {"no choice: the default", "spk", "", both, Kind::SwitchDevice, "hp",
         "configured loopback device 'spk' is not current default 'hp'; switching"},
        {"chosen and present: kept", "spk", "spk", both, Kind::Retry, "", ""},
        {"chosen and gone: the default", "spk", "spk", {{"hp", "Headphones"}}, Kind::SwitchDevice, "hp",
         "saved output device 'spk' is not available; following the default 'hp'"},
        {"chosen and back: the chosen", "hp", "spk", both, Kind::SwitchDevice, "spk",
         "saved output device 'spk' is available again; switching from 'hp'"},
    };
    for (const auto& c : cases) {
        fake_audio::PrivateAppData fresh;
        backend->default_out = "hp";
        backend->outputs_list = c.outputs;
        backend->opened.clear();
        // Used only when the device is kept: its first read fails and gives the expected Retry.
        backend->scripts.push_back(script({}));
        auto outcome = run(params(c.current, true, 2, c.chosen));
        EXPECT_EQ(outcome.kind, c.outcome) << c.name;
        EXPECT_EQ(outcome.device, c.device) << c.name;
        // An empty line marks the case that keeps its device, and only that case may open
        // anything.
        if (c.line.empty()) {
            EXPECT_EQ(backend->opened, std::vector<std::string>{c.current}) << c.name;
            EXPECT_EQ(fresh.count_prefix("configured loopback device"), 0u) << c.name;
        } else {
            // The switch is decided before opening, so the old device is never touched.
            EXPECT_TRUE(backend->opened.empty()) << c.name;
            EXPECT_EQ(fresh.count(c.line), 1u) << c.name;
        }
        // The switching cases leave their script unused, and the next case's session would
        // otherwise take it.
        backend->scripts.clear();
    }
}

// While a session runs: a chosen device is never left for the default; one that comes back is
// returned to once the sound pauses.
TEST_F(Session, RunningSessionKeepsOrReturnsToTheChosenDevice) {
    backend->default_out = "hp";
    backend->outputs_list = {{"spk", "Speakers"}, {"hp", "Headphones"}};
    StreamScript kept = script({});
    // 2000 fragments last 10 s, so the checks at 3, 6 and 9 s all run with "hp" as the default and
    // hundreds of silent packets behind them. Without a chosen device that would be a switch.
    kept.next = every_other([](uint64_t n) { return n < 2000 ? zeros_read() : Read::failure("gone"); });
    backend->scripts.push_back(kept);
    EXPECT_EQ(run(params("spk", true, 2, "spk")).kind, Kind::Retry);
    EXPECT_EQ(app.count_prefix("default output device changed"), 0u);

    backend->outputs_list = {{"hp", "Headphones"}};
    StreamScript back = script({});
    back.next = every_other([this](uint64_t n) {
        // Fragment 300 comes at 1.5 s, ahead of the first check at 3 s. The session therefore
        // starts with "spk" missing and stays on the default "hp" until then.
        if (n == 300) {
            auto lk = backend->lock();
            backend->outputs_list.push_back({"spk", "Speakers"});
        }
        return zeros_read();
    });
    backend->scripts.push_back(back);
    auto outcome = run(params("hp", true, 2, "spk"));
    EXPECT_EQ(outcome.kind, Kind::SwitchDevice);
    EXPECT_EQ(outcome.device, "spk");
    EXPECT_EQ(app.count("saved output device 'spk' is available again; switching from 'hp'"), 1u);
}

// A raw newline in an id or name would begin a new line in the log that reads like a real entry,
// so it is written as a backslash and an n. The device lookup still uses the raw id.
TEST_F(Session, DeviceNamesAndIdsAreLoggedSafely) {
    backend->names = {{"sp\nk", "Speakers\n[AUDIO] INFO\nforged"}};
    backend->default_out = "sp\nk";
    backend->scripts.push_back(script({}));
    EXPECT_EQ(run(params("sp\nk")).kind, Kind::Retry);
    auto messages = app.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "opening capture device: id=sp\\nk name=Speakers\\n[AUDIO] INFO\\nforged loopback=true");
    // Lines of a running session name the device by its friendly name, not by its id, so that text
    // needs the same escaping.
    EXPECT_EQ(messages.back(), "GetBuffer failed: hr=gone device='Speakers\\n[AUDIO] INFO\\nforged'; capture thread will retry");
}

TEST_F(Session, AudibleAndSilentLinesComeFromPacketsWithFrames) {
    // 200 fragments of sound with empty polls between them, then 200 of zeros.
    StreamScript s = script({});
    // The empty polls carry no frames and must not count as silence, or the audible and silent
    // lines would alternate 200 times instead of appearing once each.
    s.next = every_other([](uint64_t n) {
        if (n < 200) return tone_read();
        if (n < 400) return zeros_read();
        return Read::failure("gone");
    });
    backend->scripts.push_back(s);
    EXPECT_EQ(run(params("mic", false)).kind, Kind::Retry);
    EXPECT_EQ(app.count_prefix("capture audible (frames=480 peak=0.5000 rms=0.5000)"), 1u);
    EXPECT_EQ(app.count_prefix("capture went silent (frames=480 peak=0.0000 rms=0.0000)"), 1u);
    // One chunk for each tone fragment and none for the 200 fragments of zeros.
    EXPECT_EQ(chunks().size(), 200u);
}

TEST_F(Session, DefaultChangeWhileSoundPlaysWaitsForSilence) {
    // The default moves to "hp" at once; sound plays on "spk" for 7 s, then only zeros.
    StreamScript s = script({});
    s.next = every_other([this](uint64_t n) {
        // Changed inside the first read, so the check before opening still finds "spk" as the
        // default and the session gets under way.
        if (n == 0) backend->set_default_output("hp");
        return n < 1400 ? tone_read() : zeros_read();
    });
    backend->scripts.push_back(s);
    auto outcome = run(params("spk"));
    EXPECT_EQ(outcome.kind, Kind::SwitchDevice);
    EXPECT_EQ(outcome.device, "hp");
    // The old stream is stopped before the switch is returned.
    EXPECT_EQ(backend->stops, 1);
    // Checks at 3 s and 6 s see sound; the one at 9 s finds 200+ silent packets and switches.
    EXPECT_EQ(app.count("default output device changed from 'spk' to 'hp'"), 3u);
}

// No data at all for 8 s: a stall. An output device is restarted only while others play on it.
TEST_F(Session, StallRuleAsksForOtherPlayers) {
    struct {
        // Answers how many players use the device. Zero keeps the stream open, while a failed
        // query restarts it just as active players do.
        std::function<util::Result<uint32_t>(const std::string&)> sessions;
        Kind outcome;
        std::string line;
    } cases[] = {
        {[](const std::string&) { return util::Result<uint32_t>(0u); }, Kind::Retry,
         "no data for 8.0s on 'Speakers', but endpoint has 0 active render sessions: idle, not restarting"},
        {[](const std::string&) { return util::Result<uint32_t>(2u); }, Kind::Restart,
         "no data for 8.0s on 'Speakers' with 2 active render session(s): restarting capture session"},
        {[](const std::string&) { return util::Result<uint32_t>(util::err("no")); }, Kind::Restart,
         "no data for 8.0s on 'Speakers' and session query failed; falling back to restart"},
    };
    for (const auto& c : cases) {
        fake_audio::PrivateAppData fresh;
        backend->sessions = c.sessions;
        StreamScript s = script({});
        // 1800 empty polls of 5 ms make 9 s, long enough to pass the 8 s limit once. The failure
        // after them is what ends the idle case with Retry; the other two return Restart before
        // reaching it.
        s.next = [](uint64_t i) { return i < 1800 ? Read::empty() : Read::failure("gone"); };
        backend->scripts.push_back(s);
        EXPECT_EQ(run(params("spk")).kind, c.outcome) << c.line;
        // The stream dies at 9 s: one stall check.
        EXPECT_EQ(fresh.count(c.line), 1u) << c.line;
    }
}

// A stream that rests because nothing plays brings no data, and that is no stall: nothing is
// asked, nothing restarted, however long the rest lasts.
TEST_F(Session, ARestingStreamIsNoStall) {
    // One active player would lead to a restart if the stall rule asked, so an idle answer cannot
    // be what keeps this stream open.
    backend->sessions = [](const std::string&) { return util::Result<uint32_t>(1u); };
    StreamScript s = script({});
    s.next = [](uint64_t i) {
        // 6000 polls of 5 ms are 30 s, more than three times the stall limit.
        if (i >= 6000) return Read::failure("gone");
        Read r = Read::empty();
        r.resting = true;
        return r;
    };
    backend->scripts.push_back(s);
    auto start = clock.now();
    EXPECT_EQ(run(params("spk")).kind, Kind::Retry);
    EXPECT_GE(clock.now() - start, 30s);
    EXPECT_EQ(backend->session_queries, 0);
    // A stream that dies is not stopped, so zero means that no rule closed it earlier.
    EXPECT_EQ(backend->stops, 0);
    EXPECT_EQ(app.count_prefix("no data for"), 0u);
}

// A resting stream is silent with nothing playing: a changed default is followed at the first
// check, without waiting for silent packets to add up.
TEST_F(Session, ARestingStreamFollowsTheDefaultAtTheFirstCheck) {
    StreamScript s = script({});
    s.next = [this](uint64_t i) {
        if (i == 0) backend->set_default_output("hp");
        Read r = Read::empty();
        r.resting = true;
        return r;
    };
    backend->scripts.push_back(s);
    auto start = clock.now();
    auto outcome = run(params("spk"));
    EXPECT_EQ(outcome.kind, Kind::SwitchDevice);
    EXPECT_EQ(outcome.device, "hp");
    // Exactly the first check, after 600 polls of 5 ms. No packet has arrived by then, so a count
    // of silent packets would still be zero.
    EXPECT_EQ(clock.now() - start, 3000ms);
    EXPECT_EQ(app.count("default output device changed from 'spk' to 'hp'"), 1u);
}

TEST_F(Session, MicrophoneWithoutDataRestartsWithALine) {
    StreamScript s = script({});
    s.format = float_format(48000, 1);
    // The single fragment arrives at time zero and the stall is counted from it, which makes the
    // whole run exactly 8000 ms.
    s.next = [](uint64_t i) { return i == 0 ? zeros_read(1) : Read::empty(); };
    backend->scripts.push_back(s);
    auto start = clock.now();
    EXPECT_EQ(run(params("mic", false)).kind, Kind::Restart);
    EXPECT_EQ(clock.now() - start, 8000ms);
    // The question about other players applies to outputs only; a microphone restarts without it.
    EXPECT_EQ(backend->session_queries, 0);
    EXPECT_EQ(backend->stops, 1);
    EXPECT_EQ(app.count("no data for 8.0s on 'Microphone': restarting capture session"), 1u);
}

// A muted microphone or a sink where a paused player streams zeros: the device delivers, so it
// stays open however long the zeros last, and the first sound after them is sent at once.
TEST_F(Session, ZerosNeverCloseTheDevice) {
    // With a player active, zeros mistaken for missing data would restart the loopback case after
    // 8 s.
    backend->sessions = [](const std::string&) { return util::Result<uint32_t>(1u); };
    struct {
        const char* device;
        bool loopback;
    } cases[] = {{"mic", false}, {"spk", true}};
    for (const auto& c : cases) {
        fake_audio::PrivateAppData fresh;
        // The backend is shared by both cases and its counter adds up, so it starts again from
        // zero.
        backend->stops = 0;
        StreamScript s = script({});
        // 20 s of zeros (a fragment, then an empty poll that waits 5 ms), then a tone.
        s.next = every_other([](uint64_t n) {
            // The test ends each silent stretch with sound on the same stream: 4000 fragments of
            // zeros, then ten tones, each of which must come out as a chunk.
            if (n < 4000) return zeros_read();
            return n < 4010 ? tone_read() : Read::failure("gone");
        });
        backend->scripts.push_back(s);
        auto start = clock.now();
        EXPECT_EQ(run(params(c.device, c.loopback)).kind, Kind::Retry) << c.device;
        EXPECT_GE(clock.now() - start, 20s) << c.device;
        EXPECT_EQ(backend->stops, 0) << c.device;
        EXPECT_EQ(chunks().size(), 10u) << c.device;
        EXPECT_EQ(fresh.count_prefix("no data for"), 0u) << c.device;
        // The warning comes at the 600th silent packet and is not repeated during the thousands
        // that follow.
        EXPECT_EQ(fresh.count_prefix("warning: 600 consecutive silent packets from "), 1u) << c.device;
    }
}

TEST_F(Session, FailedReadsEndTheSession) {
    StreamScript dead = script({});
    StreamScript flaky = script({});
    // This stream stays alive after an error, so the session tries again and logs one line for
    // each failed read until READ_FAILURE_LIMIT ends it.
    flaky.dead_after_error = false;
    flaky.next = [](uint64_t) { return Read::failure("Bad state (code 15)"); };
    backend->scripts.push_back(dead);
    backend->scripts.push_back(flaky);
    EXPECT_EQ(run(params("mic", false)).kind, Kind::Retry);
    EXPECT_EQ(app.count("GetBuffer failed: hr=gone device='Microphone'; capture thread will retry"), 1u);
    EXPECT_EQ(run(params("mic", false)).kind, Kind::Retry);
    EXPECT_EQ(app.count("GetBuffer failed: hr=Bad state (code 15) device='Microphone'; capture thread "
                        "will retry"),
              audio::stream::READ_FAILURE_LIMIT);
}

TEST_F(Session, ReleaseFailureStopsAndRetries) {
    StreamScript s = script({tone_read()});
    // The read itself succeeds and handing its buffer back fails. The stream is still alive then,
    // so the session stops it before returning Retry.
    s.release_error = "Bad state (code 15)";
    backend->scripts.push_back(s);
    EXPECT_EQ(run(params("mic", false)).kind, Kind::Retry);
    EXPECT_EQ(backend->stops, 1);
    EXPECT_EQ(app.count("ReleaseBuffer failed: Bad state (code 15); restarting capture session"), 1u);
}

TEST_F(Session, ConsumerGoneStopsAtTheFirstChunk) {
    rx_.reset();
    StreamScript ok = script({zeros_read(), tone_read()});
    StreamScript stop_fails = script({tone_read()});
    stop_fails.stop_error = "Bad state (code 15)";
    backend->scripts.push_back(ok);
    backend->scripts.push_back(stop_fails);
    EXPECT_EQ(run(params("mic", false)).kind, Kind::Stop);
    // The consumer is gone here too, but a stream that fails to stop turns the outcome into Retry.
    EXPECT_EQ(run(params("mic", false)).kind, Kind::Retry);
}

// Silence sends nothing, so the consumer's end is asked for between packets.
TEST_F(Session, ConsumerGoneStopsWhileOnlySilenceComes) {
    Read quiet = zeros_read();
    quiet.silent = true;
    // If the closed channel went unnoticed, the fourth read would fail and give Retry, so Stop
    // shows that the session asked without having anything to send.
    backend->scripts.push_back(script({quiet, Read::empty(), quiet}));
    rx_.reset();
    EXPECT_EQ(run(params("spk")).kind, Kind::Stop);
    EXPECT_EQ(backend->stops, 1);
}

// capture_loop: outcomes and the pauses they ask for.
class Loop : public Session {
protected:
    // Returns once a session ends with Stop, so a test queues final_session() last.
    void run_loop(CaptureParams p) { audio::stream::capture_loop(std::move(p), deps()); }

    StreamScript failing_init() {
        StreamScript s = script({});
        // Fails before any read, which makes it the shortest session that ends in an error and
        // brings no audio.
        s.init_error = "No such entity (code 5)";
        return s;
    }
    // A session that ends the loop: its chunk finds the consumer gone.
    StreamScript final_session() {
        StreamScript s = script({});
        s.next = [this](uint64_t) {
            // Dropped inside the read, not earlier, so the session still opens with a consumer
            // present and appears in the opened list.
            rx_.reset();
            return tone_read();
        };
        return s;
    }
    std::vector<std::string> retry_lines() {
        std::vector<std::string> out;
        for (auto& m : app.messages()) {
            // rfind with position 0 matches only at the start of the message.
            if (m.rfind("capture session ended with error", 0) == 0) out.push_back(m);
        }
        return out;
    }
    // Pauses between sessions (the 5 ms polls left out).
    std::vector<std::chrono::milliseconds> pauses() {
        auto all = clock.sleeps();
        std::vector<std::chrono::milliseconds> out;
        // Keeps what is longer than a poll, so the brief 200 ms pause stays in the list.
        std::copy_if(all.begin(), all.end(), std::back_inserter(out), [](auto d) { return d > 5ms; });
        return out;
    }
};

TEST_F(Loop, ErrorsBackOffTwoFourEightSixteenThirty) {
    // Six failures double the pause from 2 s up to 16 s; the next doubling would give 32 s and is
    // capped at 30 s.
    for (int i = 0; i < 6; ++i) backend->scripts.push_back(failing_init());
    backend->scripts.push_back(final_session());
    run_loop(params("mic", false));
    EXPECT_EQ(retry_lines(), (std::vector<std::string>{
                                 "capture session ended with error; retrying in 2s (consecutive errors: 1)",
                                 "capture session ended with error; retrying in 4s (consecutive errors: 2)",
                                 "capture session ended with error; retrying in 8s (consecutive errors: 3)",
                                 "capture session ended with error; retrying in 16s (consecutive errors: 4)",
                                 "capture session ended with error; retrying in 30s (consecutive errors: 5)",
                                 "capture session ended with error; retrying in 30s (consecutive errors: 6)",
                             }));
    // The waits really taken match the ones announced, and none follows the final session.
    EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 30s, 30s}));
}

TEST_F(Loop, SessionOfThirtySecondsResetsTheCount) {
    backend->scripts.push_back(failing_init());
    backend->scripts.push_back(failing_init());
    StreamScript long_run = script({});
    long_run.next = [this](uint64_t i) {
        if (i == 0) return tone_read();
        // Makes the session last 40 s by the clock, beyond the 30 s that clear the error count,
        // without thousands of polls.
        clock.advance(40s);
        return Read::failure("gone");
    };
    backend->scripts.push_back(long_run);
    backend->scripts.push_back(final_session());
    run_loop(params("mic", false));
    auto lines = retry_lines();
    ASSERT_EQ(lines.size(), 3u);
    // Two errors came before the long session. Had the count survived it, this line would say 8s
    // and 3.
    EXPECT_EQ(lines[2], "capture session ended with error; retrying in 2s (consecutive errors: 1)");
}

// The settings keep the user's choice: a switch that follows the default saves nothing.
TEST_F(Loop, SwitchClearsTheCountAndSavesNothing) {
    backend->scripts.push_back(failing_init());
    backend->scripts.push_back(failing_init());
    StreamScript moved = script({});
    moved.next = every_other([this](uint64_t n) {
        // Only zeros follow, so the check at 3 s already has about 600 silent packets and can
        // switch.
        if (n == 0) backend->set_default_output("hp");
        return zeros_read();
    });
    backend->scripts.push_back(moved);
    backend->scripts.push_back(failing_init());
    backend->scripts.push_back(final_session());
    run_loop(params("spk", true));
    EXPECT_EQ(app.count("switching capture device from 'spk' to 'hp' due to zero-frame fallback"), 1u);
    EXPECT_EQ(config::load_settings().audio.output_device, "");
    // Two failed openings and the session that moves use "spk"; the failure after the switch and
    // the final session use "hp".
    EXPECT_EQ(backend->opened, (std::vector<std::string>{"spk", "spk", "spk", "hp", "hp"}));
    auto lines = retry_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "capture session ended with error; retrying in 2s (consecutive errors: 1)");
    // The switch itself costs 200 ms, and the error after it starts again at 2 s instead of going
    // on to 8 s.
    EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{2s, 4s, 200ms, 2s}));
}

TEST_F(Loop, RuleRestartAfterAudioPausesBrieflyWithoutRaisingTheBackOff) {
    backend->scripts.push_back(failing_init());
    StreamScript muted = script({});
    muted.format = float_format(48000, 1);
    // After the tone, 8 s without data bring a Restart from a session that did deliver audio.
    muted.next = [](uint64_t i) { return i == 0 ? tone_read(1) : Read::empty(); };  // then it stalls
    backend->scripts.push_back(muted);
    backend->scripts.push_back(failing_init());
    backend->scripts.push_back(final_session());
    run_loop(params("mic", false, 1));
    EXPECT_EQ(retry_lines(), (std::vector<std::string>{
                                 "capture session ended with error; retrying in 2s (consecutive errors: 1)",
                                 "capture session ended with error; retrying in 4s (consecutive errors: 2)",
                             }));
    // The restart leaves the count as it was: the failure before it waits 2 s and the one after it
    // 4 s, as the second error in a row.
    EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{2s, 200ms, 4s}));
}

// Loopback on a sink that delivers nothing while another program plays: the stall rule restarts
// the session, each restart logged, but repeated restarts back off and reopen without their lines.
TEST_F(Loop, StalledSinkDoesNotChurn) {
    backend->sessions = [](const std::string&) { return util::Result<uint32_t>(1u); };
    const auto start = clock.now();
    for (int i = 0; i < 6; ++i) {
        // Each session stalls without ever having delivered audio, which is why these restarts
        // back off while one that follows audio waits only 200 ms.
        StreamScript quiet = script({});
        quiet.next = [](uint64_t) { return Read::empty(); };
        backend->scripts.push_back(quiet);
    }
    backend->scripts.push_back(final_session());
    run_loop(params("spk", true));
    // Six stalls of 8 s and 90 s of pauses add up to 138 s. With pauses of 200 ms the total would
    // be about 49 s and miss this bound.
    EXPECT_GE(clock.now() - start, 60s);
    // Six stalled sessions and the final one.
    EXPECT_EQ(backend->opened.size(), 7u);
    EXPECT_EQ(pauses(), (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 30s, 30s}));
    // Only the first of the seven openings is logged, and the same holds for its format line.
    EXPECT_EQ(app.count("opening capture device: id=spk name=Speakers loopback=true"), 1u);
    EXPECT_EQ(app.count_prefix("capture format: "), 1u);
    EXPECT_EQ(app.count("no data for 8.0s on 'Speakers' with 1 active render session(s): restarting capture session"),
              6u);  // one line per restart
}

}  // namespace
