// The setup hook's capture-device choice over a scripted sound server, and the parked sender.
#include "app/setup_hook.hpp"

#include "config/store.hpp"
#include "support/app_env.hpp"
#include "support/fake_audio.hpp"

#include <gtest/gtest.h>

namespace {

struct Row {
    const char* name;
    app::SetupValues values;
    std::optional<std::string> default_out, default_in;
    std::string device;
    bool loopback;
    std::vector<std::string> log;
    std::string saved_output, saved_input;  // what the settings file holds afterwards
};

TEST(ChooseCaptureDevice, FollowsTheModeAndTheSystemDefaults) {
    const std::string differs = "saved output_device 'old' differs from current default 'spk'; using default";
    const std::string mixed = "mixed capture requested; falling back to loopback until dual-capture mixing is implemented";
    const Row rows[] = {
        {"empty output", {"", "", "loopback", 2}, "spk", "mic", "spk", true,
         {"auto-selected default output device: spk"}, "spk", ""},
        {"stored differs", {"", "old", "loopback", 2}, "spk", "mic", "spk", true, {differs}, "spk", ""},
        {"stored is default", {"", "spk", "loopback", 2}, "spk", "mic", "spk", true, {}, "spk", ""},
        {"no default output", {"", "old", "loopback", 2}, std::nullopt, "mic", "old", true, {}, "", ""},
        {"mixed any case", {"", "", "MiXeD", 2}, "spk", "mic", "spk", true,
         {mixed, "auto-selected default output device: spk"}, "spk", ""},
        {"leading space is not a mode", {"", "", " microphone", 2}, "spk", "mic", "spk", true,
         {"auto-selected default output device: spk"}, "spk", ""},
        {"unknown mode", {"", "", "stereo", 2}, "spk", "mic", "spk", true,
         {"auto-selected default output device: spk"}, "spk", ""},
        {"microphone stored", {"usb-mic", "", "Microphone", 2}, "spk", "mic", "usb-mic", false, {}, "", ""},
        {"microphone empty", {"", "", "microphone", 2}, "spk", "mic", "mic", false,
         {"auto-selected default input device: mic"}, "", "mic"},
        {"microphone none", {"", "", "microphone", 2}, "spk", std::nullopt, "", false, {}, "", ""},
    };
    for (const auto& row : rows) {
        support::TempAppData appdata;
        fake_audio::FakeBackend backend;
        backend.default_out = row.default_out;
        backend.default_in = row.default_in;
        auto choice = app::choose_capture_device(row.values, backend);
        EXPECT_EQ(choice.device, row.device) << row.name;
        EXPECT_EQ(choice.loopback, row.loopback) << row.name;
        EXPECT_EQ(support::log_messages(appdata.app_dir(), "AUDIO"), row.log) << row.name;
        auto s = config::load_settings();
        EXPECT_EQ(s.audio.output_device, row.saved_output) << row.name;
        EXPECT_EQ(s.audio.input_device, row.saved_input) << row.name;
    }
}

TEST(ChooseCaptureDevice, ChannelsZeroMeansOne) {
    support::TempAppData appdata;
    fake_audio::FakeBackend backend;
    backend.default_out = "spk";
    EXPECT_EQ(app::choose_capture_device({"", "", "loopback", 0}, backend).channels, 1);
    EXPECT_EQ(app::choose_capture_device({"", "", "loopback", 6}, backend).channels, 6);
}

TEST(StartCapture, NoDeviceParksTheSenderSoTheChannelStaysOpen) {
    support::TempAppData appdata;
    app::AppState state;
    auto [sender, receiver] = util::make_channel<audio::AudioChunk>();
    app::start_capture(state, {"", 1, false}, std::move(sender));
    EXPECT_EQ(support::log_messages(appdata.app_dir(), "AUDIO"),
              std::vector<std::string>{"no audio device configured, skipping capture"});
    std::lock_guard lock(state.audio_sender.mu);
    ASSERT_TRUE(state.audio_sender.sender.has_value());
    EXPECT_FALSE(receiver.closed());
}

}  // namespace
