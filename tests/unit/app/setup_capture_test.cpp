// The setup hook's capture-device choice over a scripted sound server.
#include "app/setup_hook.hpp"

#include "config/store.hpp"
#include "support/app_env.hpp"
#include "support/fake_audio.hpp"

#include <gtest/gtest.h>

namespace {

// One scenario: the stored values and system defaults going in, then the device, log and saved
// settings coming out. The values are given as input device, output device, mode and channels.
struct Row {
    const char* name;
    app::SetupValues values;
    // Empty when the system has no default device of that kind.
    std::optional<std::string> default_out, default_in;
    std::string device;
    bool loopback;
    std::vector<std::string> log;
    std::string saved_output, saved_input;  // what the settings file holds afterwards
};

// The output devices are "spk" and "hp"; a chosen output device that exists is kept, and only an
// auto-selected input device is saved.
TEST(ChooseCaptureDevice, FollowsTheModeTheChoiceAndTheSystemDefaults) {
    const std::string gone = "saved output device 'old' is not available; following the default 'spk'";
    const std::string mixed = "mixed capture requested; falling back to loopback until dual-capture mixing is implemented";
    // Mode names ignore case but not spaces, and whatever is not microphone ends up as loopback. A
    // stored output that is gone is replaced by the default for this run without being saved.
    const Row rows[] = {
        {"empty output", {"", "", "loopback", 2}, "spk", "mic", "spk", true,
         {"auto-selected default output device: spk"}, "", ""},
        {"stored is not the default", {"", "hp", "loopback", 2}, "spk", "mic", "hp", true, {}, "", ""},
        {"stored is gone", {"", "old", "loopback", 2}, "spk", "mic", "spk", true, {gone}, "", ""},
        {"stored is default", {"", "spk", "loopback", 2}, "spk", "mic", "spk", true, {}, "", ""},
        {"no sound server yet", {"", "", "loopback", 2}, std::nullopt, std::nullopt, "", true, {}, "", ""},
        {"mixed any case", {"", "", "MiXeD", 2}, "spk", "mic", "spk", true,
         {mixed, "auto-selected default output device: spk"}, "", ""},
        {"leading space is not a mode", {"", "", " microphone", 2}, "spk", "mic", "spk", true,
         {"auto-selected default output device: spk"}, "", ""},
        {"unknown mode", {"", "", "stereo", 2}, "spk", "mic", "spk", true,
         {"auto-selected default output device: spk"}, "", ""},
        {"microphone stored", {"usb-mic", "", "Microphone", 2}, "spk", "mic", "usb-mic", false, {}, "", ""},
        {"microphone empty", {"", "", "microphone", 2}, "spk", "mic", "mic", false,
         {"auto-selected default input device: mic"}, "", "mic"},
        {"microphone none", {"", "", "microphone", 2}, "spk", std::nullopt, "", false, {}, "", ""},
    };
    for (const auto& row : rows) {
        // A new folder for each row, so that log records and saved devices from one row cannot
        // show up in the next.
        support::TempAppData appdata;
        fake_audio::FakeBackend backend;
        // Only output devices are listed; the stored "usb-mic" is kept all the same.
        backend.outputs_list = {{"spk", "Speakers"}, {"hp", "Headphones"}};
        backend.default_out = row.default_out;
        backend.default_in = row.default_in;
        auto choice = app::choose_capture_device(row.values, backend);
        EXPECT_EQ(choice.device, row.device) << row.name;
        EXPECT_EQ(choice.loopback, row.loopback) << row.name;
        // For loopback, chosen stays the stored output even when another device is used: with
        // "old" gone, device is "spk" and chosen is "old". For the microphone it is the device in
        // use, or the stored input when none was found.
        EXPECT_EQ(choice.chosen, row.loopback ? row.values.output_device : row.device.empty() ? row.values.input_device : row.device) << row.name;
        // The whole list is compared, so an extra record or a different order fails too.
        EXPECT_EQ(support::log_messages(appdata.app_dir(), "AUDIO"), row.log) << row.name;
        // Read back from the settings, to show what was really saved and not just returned.
        auto s = config::load_settings();
        EXPECT_EQ(s.audio.output_device, row.saved_output) << row.name;
        EXPECT_EQ(s.audio.input_device, row.saved_input) << row.name;
    }
}

// Zero channels becomes one, and a count such as 6 passes through unchanged.
TEST(ChooseCaptureDevice, ChannelsZeroMeansOne) {
    support::TempAppData appdata;
    fake_audio::FakeBackend backend;
    backend.default_out = "spk";
    EXPECT_EQ(app::choose_capture_device({"", "", "loopback", 0}, backend).channels, 1);
    EXPECT_EQ(app::choose_capture_device({"", "", "loopback", 6}, backend).channels, 6);
}

}  // namespace
