// The audio devices: list (outputs first), defaults, friendly names, the start-up device log and
// the command list_audio_devices.
#pragma once

#include "platform/audio.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace audio {

enum class DeviceKind : uint8_t { Input = 0, Output = 1 };
// "Input" or "Output".
const char* to_string(DeviceKind kind);

struct AudioDevice {
    std::string id;
    std::string name;  // the id when the device has no description
    DeviceKind kind;
};
// {"id", "name", "kind"} in that order.
nlohmann::ordered_json to_json(const AudioDevice& d);

// Every output device, then every input device, each in the server's order; no partial list.
util::Result<std::vector<AudioDevice>> list_devices(Backend& backend = *pulse_backend());
std::optional<std::string> default_input_device_id(Backend& backend = *pulse_backend());
std::optional<std::string> default_output_device_id(Backend& backend = *pulse_backend());
std::optional<std::string> device_friendly_name(const std::string& id,
                                                Backend& backend = *pulse_backend());
// Whether the device records what the computer plays: true when the server knows it, but not as
// an input device (an output device or an output device's monitor); false for an input device and
// an unknown one (unplugged); nothing when the server cannot be asked.
std::optional<bool> records_playback(const std::string& id, Backend& backend = *pulse_backend());
// The device capture records now. Loopback: the chosen output device while it exists, else the
// default output device. Microphone: the chosen input device unless it records playback (it is
// then no choice), else the default input device. Nothing when there is none (or no sound
// server).
std::optional<std::string> capture_device(bool loopback, const std::string& chosen,
                                          Backend& backend = *pulse_backend());
// "detected {} audio devices" and one line per device, or the failure line.
void log_detected_devices(Backend& backend = *pulse_backend());

// Command list_audio_devices: the list as a JSON array, or the error's display text.
util::Result<nlohmann::ordered_json> list_audio_devices(Backend& backend = *pulse_backend());

}  // namespace audio
