// The capture thread over a scripted sound server: config errors, the wait for a device,
// forwarding, and the end of both threads when the audio bridge goes away.
#include "audio/capture_thread.hpp"
#include "audio/published.hpp"

#include "support/fake_audio.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;
using audio::AudioChunk;

// The device's capture thread is detached and may outlive a test for a moment: its clock must
// outlive every test.
fake_audio::ManualClock& shared_clock() {
    static auto* clock = new fake_audio::ManualClock();
    return *clock;
}

audio::stream::CaptureDeps deps(std::shared_ptr<fake_audio::FakeBackend> backend) {
    audio::stream::CaptureDeps d;
    d.backend = std::move(backend);
    d.clock = &shared_clock();
    return d;
}

template <typename Pred>
bool eventually(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(CaptureThread, BlankDeviceIdEndsBeforeAnyDeviceThread) {
    fake_audio::PrivateAppData app;
    auto backend = std::make_shared<fake_audio::FakeBackend>(&shared_clock());
    auto [tx, rx] = util::make_channel<AudioChunk>();
    audio::capture_thread_main(std::move(tx), "  ", "", 2, true, deps(backend));
    EXPECT_EQ(app.messages(), (std::vector<std::string>{
                                  "capture init failed: invalid audio stream config: device_id must not "
                                  "be empty"}));
    EXPECT_TRUE(backend->opened.empty());
    EXPECT_TRUE(rx.closed());  // the audio bridge sees the capture channel close
}

TEST(CaptureThread, ForwardsChunksUntilTheBridgeGoes) {
    fake_audio::PrivateAppData app;
    auto backend = std::make_shared<fake_audio::FakeBackend>(&shared_clock());
    backend->default_out = "spk";
    fake_audio::StreamScript s;
    s.format = fake_audio::float_format(44100, 2);
    s.next = [](uint64_t) {
        std::this_thread::sleep_for(1ms);  // a fragment per millisecond, not a flood
        return fake_audio::Read::floats(std::vector<float>(960, 0.25f), 2);
    };
    backend->scripts.push_back(s);

    auto [tx, rx] = util::make_channel<AudioChunk>();
    std::thread capture(audio::capture_thread_main, std::move(tx), std::string("spk"), std::string(),
                        uint16_t{1}, true, deps(backend));
    for (int i = 0; i < 3; ++i) {
        auto chunk = rx.recv_for(20s);
        ASSERT_TRUE(chunk.has_value());
        EXPECT_EQ(chunk->sample_rate, 44100u);  // the device's rate, not the 48000 asked for
        EXPECT_EQ(chunk->channels, 1);
        EXPECT_EQ(chunk->samples.size(), 480u);
    }
    rx.reset();
    capture.join();
    EXPECT_EQ(app.count("starting loopback capture (target_channels=1)"), 1u);
    EXPECT_EQ(app.count("capture stopped"), 1u);
    // The device's thread ends after its own next send fails: it stops its stream.
    EXPECT_TRUE(eventually([&] {
        auto lk = backend->lock();
        return backend->stops == 1;
    }));
}

TEST(CaptureThread, ThreadThatCannotBeCreatedEndsWithoutCapturing) {
    fake_audio::PrivateAppData app;
    auto backend = std::make_shared<fake_audio::FakeBackend>(&shared_clock());
    backend->default_out = "spk";
    auto d = deps(backend);
    d.start_thread = fake_audio::refuse_thread;
    auto [tx, rx] = util::make_channel<AudioChunk>();
    audio::capture_thread_main(std::move(tx), "spk", "", 2, true, d);
    auto messages = app.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0], "starting loopback capture (target_channels=2)");
    EXPECT_EQ(messages[1].rfind("capture start failed: failed to create the device's capture thread: ", 0), 0u)
        << messages[1];
    EXPECT_TRUE(backend->opened.empty());
    EXPECT_TRUE(rx.closed());
}

}  // namespace

namespace {

// Started before the sound server or without a device of its kind: the thread waits, then records
// the first device that appears; a consumer that goes away ends the wait.
TEST(CaptureThread, WaitsForADeviceToAppear) {
    fake_audio::PrivateAppData app;
    auto backend = std::make_shared<fake_audio::FakeBackend>(&shared_clock());
    fake_audio::StreamScript s;
    s.next = [](uint64_t) {
        std::this_thread::sleep_for(1ms);
        return fake_audio::Read::floats(std::vector<float>(960, 0.25f), 2);
    };
    backend->scripts.push_back(s);
    auto [tx, rx] = util::make_channel<AudioChunk>();
    std::thread capture(audio::capture_thread_main, std::move(tx), std::string(), std::string(), uint16_t{2},
                        false, deps(backend));
    ASSERT_TRUE(eventually([&] { return app.count("no input device exists; capture waits for one") == 1; }));
    EXPECT_FALSE(rx.recv_for(100ms).has_value());
    {
        auto lk = backend->lock();
        EXPECT_TRUE(backend->opened.empty());
        backend->default_in = "mic";
    }
    EXPECT_TRUE(rx.recv_for(20s).has_value());
    rx.reset();
    capture.join();
    EXPECT_EQ(app.count("capture device appeared: mic"), 1u);
    EXPECT_EQ(backend->opened, std::vector<std::string>{"mic"});

    auto [tx2, rx2] = util::make_channel<AudioChunk>();
    backend->default_in.reset();
    std::thread waiting(audio::capture_thread_main, std::move(tx2), std::string(), std::string(), uint16_t{2},
                        true, deps(backend));
    ASSERT_TRUE(eventually([&] { return app.count("no output device exists; capture waits for one") == 1; }));
    rx2.reset();
    waiting.join();
    EXPECT_EQ(backend->opened.size(), 1u);
}

// A monitor saved as the microphone records the computer's playback: it counts as no device, so
// the thread waits for a real input (and one that the choice names records at once).
TEST(CaptureThread, MonitorSavedAsMicrophoneIsNoDevice) {
    fake_audio::PrivateAppData app;
    auto backend = std::make_shared<fake_audio::FakeBackend>(&shared_clock());
    backend->outputs_list = {{"speakers", "Speakers"}};
    backend->names = {{"speakers", "Speakers"}, {"speakers.monitor", "Monitor of Speakers"}, {"mic", "Mic"}};
    fake_audio::StreamScript s;
    s.next = [](uint64_t) {
        std::this_thread::sleep_for(1ms);
        return fake_audio::Read::floats(std::vector<float>(960, 0.25f), 2);
    };
    backend->scripts.push_back(s);
    for (const std::string saved : {"speakers.monitor", "speakers"}) {
        auto [tx, rx] = util::make_channel<AudioChunk>();
        std::thread capture(audio::capture_thread_main, std::move(tx), saved, saved, uint16_t{1}, false,
                            deps(backend));
        ASSERT_TRUE(eventually([&] {
            return app.count("input device '" + saved +
                             "' is not a microphone (it records what the computer plays); not recording it") == 1;
        }));
        ASSERT_TRUE(eventually([&] { return app.count("no input device exists; capture waits for one") >= 1; }));
        EXPECT_FALSE(rx.recv_for(100ms).has_value()) << saved;
        rx.reset();
        capture.join();
    }
    EXPECT_TRUE(backend->opened.empty());

    {
        auto lk = backend->lock();
        backend->inputs_list = {{"mic", "Mic"}};
        backend->default_in = "mic";
    }
    auto [tx, rx] = util::make_channel<AudioChunk>();
    std::thread capture(audio::capture_thread_main, std::move(tx), std::string("speakers.monitor"),
                        std::string("speakers.monitor"), uint16_t{1}, false, deps(backend));
    EXPECT_TRUE(rx.recv_for(20s).has_value());
    rx.reset();
    capture.join();
    EXPECT_EQ(backend->opened, std::vector<std::string>{"mic"}) << "the default microphone stands in";
    EXPECT_EQ(app.count("no input device exists; capture waits for one"), 2u);
}

}  // namespace
