// The setup hook's capture-device choice against the private PulseAudio: default sink
// tessivane_speakers, a second sink tessivane_headphones, the microphone tessivane_mic.
#include "app/setup_hook.hpp"

#include "audio/devices.hpp"
#include "config/store.hpp"
#include "support/app_env.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DeviceChoiceOnPulseAudio, LogsAndSavesAsTheSettingsAndDefaultsDemand) {
    struct Row {
        app::SetupValues values;
        std::string device;
        bool loopback;
        std::vector<std::string> log;
        std::string saved_output;
    };
    const Row rows[] = {
        {{"", "", "loopback", 2}, "tessivane_speakers", true,
         {"auto-selected default output device: tessivane_speakers"}, "tessivane_speakers"},
        {{"", "tessivane_headphones", "loopback", 2}, "tessivane_speakers", true,
         {"saved output_device 'tessivane_headphones' differs from current default 'tessivane_speakers'; using default"},
         "tessivane_speakers"},
        {{"", "", "MiXeD", 2}, "tessivane_speakers", true,
         {"mixed capture requested; falling back to loopback until dual-capture mixing is implemented",
          "auto-selected default output device: tessivane_speakers"},
         "tessivane_speakers"},
        {{"tessivane_mic", "", "microphone", 1}, "tessivane_mic", false, {}, ""},
    };
    for (const auto& row : rows) {
        support::TempAppData appdata;
        auto choice = app::choose_capture_device(row.values, *audio::pulse_backend());
        EXPECT_EQ(choice.device, row.device) << row.values.capture_mode;
        EXPECT_EQ(choice.loopback, row.loopback) << row.values.capture_mode;
        EXPECT_EQ(support::log_messages(appdata.app_dir(), "AUDIO"), row.log) << row.values.capture_mode;
        const auto s = config::load_settings();
        EXPECT_EQ(s.audio.output_device, row.saved_output) << row.values.capture_mode;
        EXPECT_EQ(s.audio.input_device, "") << "a stored microphone is never saved again";
    }
}

}  // namespace
