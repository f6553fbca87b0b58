// Device list order, name fallback, JSON shape, failure texts and the start-up device log.
#include "audio/devices.hpp"

#include "support/fake_audio.hpp"

#include <gtest/gtest.h>

namespace {

using fake_audio::FakeBackend;

// Fills a fake backend's output and input lists, or its list error, and checks what the device
// functions make of them. list_devices and list_audio_devices return a result with the same error
// text, while log_detected_devices writes the outcome to the log.
TEST(ListDevices, OutputsFirstNameFallsBackToId) {
    FakeBackend b;
    b.outputs_list = {{"spk", "Speakers"}, {"hp", ""}};
    b.inputs_list = {{"mic", "Microphone"}};
    auto json = audio::list_audio_devices(b);
    ASSERT_TRUE(json.ok()) << json.error();
    // Compared as text, so the key order id, name, kind counts as much as the order of the
    // devices.
    EXPECT_EQ(json->dump(),
              R"([{"id":"spk","name":"Speakers","kind":"Output"},)"
              R"({"id":"hp","name":"hp","kind":"Output"},)"
              R"({"id":"mic","name":"Microphone","kind":"Input"}])");
}

TEST(ListDevices, FailureGivesEnumerationText) {
    FakeBackend b;
    b.list_error = "Connection refused (code 6)";
    auto list = audio::list_devices(b);
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error(), "audio device enumeration failed: Connection refused (code 6)");
    auto json = audio::list_audio_devices(b);
    ASSERT_FALSE(json.ok());
    // The JSON call passes the text on unchanged, without a second prefix.
    EXPECT_EQ(json.error(), list.error());
}

TEST(LogDetectedDevices, Lines) {
    struct {
        std::vector<audio::DeviceInfo> outputs, inputs;
        std::string error;
        std::vector<std::string> lines;
    } cases[] = {
        {{{"spk", "Speakers"}},
         {{"mic", "Microphone"}},
         "",
         {"detected 2 audio devices", "device id=spk, name=Speakers, kind=Output",
          "device id=mic, name=Microphone, kind=Input"}},
        {{}, {}, "", {"detected 0 audio devices"}},
        {{}, {}, "boom", {"device enumeration unavailable: audio device enumeration failed: boom"}},
    };
    for (const auto& c : cases) {
        // New for each case, because messages() is compared as a whole and must hold this case's
        // lines alone.
        fake_audio::PrivateAppData app;
        FakeBackend b;
        b.outputs_list = c.outputs;
        b.inputs_list = c.inputs;
        b.list_error = c.error;
        audio::log_detected_devices(b);
        EXPECT_EQ(app.messages(), c.lines);
    }
}

}  // namespace
