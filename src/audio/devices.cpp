// Device listing and lookups over the backend, with the start-up device log.
#include "audio/devices.hpp"

#include "audio/error.hpp"
#include "audio/text.hpp"
#include "config/log.hpp"
#include "util/log_text.hpp"

#include <algorithm>

namespace audio {

namespace {

// Turns the backend's device lists into one list tagged by kind, and decides from those lists
// which device capture should record. The start-up log and the JSON command both go through
// list_devices, while capture_device relies on records_playback to keep playback sources out of
// microphone capture. Nothing is cached here: each call asks the backend again, so answers can
// change between calls as devices come and go.
util::Status append(std::vector<AudioDevice>& out,
                    const util::Result<std::vector<DeviceInfo>>& found, DeviceKind kind) {
    if (!found) return AudioError{AudioError::Kind::DeviceEnumeration, found.error()}.error();
    for (const DeviceInfo& d : *found) out.push_back({d.id, d.name.empty() ? d.id : d.name, kind});
    return {};
}

}  // namespace

const char* to_string(DeviceKind kind) { return kind == DeviceKind::Input ? "Input" : "Output"; }

nlohmann::ordered_json to_json(const AudioDevice& d) {
    return {{"id", d.id}, {"name", d.name}, {"kind", to_string(d.kind)}};
}

util::Result<std::vector<AudioDevice>> list_devices(Backend& backend) {
    std::vector<AudioDevice> out;
    // The first failure returns at once and drops what was gathered, so a failed input query also
    // discards the outputs.
    if (auto st = append(out, backend.outputs(), DeviceKind::Output); !st) return util::err(st.error());
    if (auto st = append(out, backend.inputs(), DeviceKind::Input); !st) return util::err(st.error());
    return out;
}

std::optional<std::string> default_input_device_id(Backend& backend) {
    return backend.default_input();
}

std::optional<std::string> default_output_device_id(Backend& backend) {
    return backend.default_output();
}

std::optional<std::string> device_friendly_name(const std::string& id, Backend& backend) {
    return backend.friendly_name(id);
}

std::optional<bool> records_playback(const std::string& id, Backend& backend) {
    auto listed = [&](const std::vector<DeviceInfo>& list) {
        return std::any_of(list.begin(), list.end(), [&](const DeviceInfo& d) { return d.id == id; });
    };
    auto inputs = backend.inputs();
    if (!inputs) return std::nullopt;
    // An id among the inputs settles the answer without asking for the outputs.
    if (listed(*inputs)) return false;
    auto outputs = backend.outputs();
    if (!outputs) return std::nullopt;
    // Monitors are sources the input list leaves out; the server still names them.
    return listed(*outputs) || backend.friendly_name(id).has_value();
}

std::optional<std::string> capture_device(bool loopback, const std::string& chosen, Backend& backend) {
    if (!loopback) {
        if (chosen.empty()) return default_input_device_id(backend);
        auto playback = records_playback(chosen, backend);
        // No answer is not taken as a reason to fall back to the default input; the caller gets
        // nothing and can ask again.
        if (!playback) return std::nullopt;
        // An unplugged microphone is unknown to the server and counts as not recording playback,
        // so its id is returned although the device is absent.
        return *playback ? default_input_device_id(backend) : chosen;
    }
    if (!chosen.empty()) {
        auto outputs = backend.outputs();
        // A failed output query is treated like a missing device: both fall through to the default
        // output.
        if (outputs && std::any_of(outputs->begin(), outputs->end(),
                                   [&](const DeviceInfo& d) { return d.id == chosen; })) {
            return chosen;
        }
    }
    return default_output_device_id(backend);
}

void log_detected_devices(Backend& backend) {
    auto list = list_devices(backend);
    if (!list) {
        config::log_info("AUDIO", "device enumeration unavailable: " + list.error());
        return;
    }
    config::log_info("AUDIO", strf("detected %zu audio devices", list->size()));
    for (const AudioDevice& d : *list) {
        config::log_info("AUDIO", strf("device id=%s, name=%s, kind=%s", util::log_safe(d.id).c_str(),
                                       util::log_safe(d.name).c_str(), to_string(d.kind)));
    }
}

util::Result<nlohmann::ordered_json> list_audio_devices(Backend& backend) {
    auto list = list_devices(backend);
    if (!list) return util::err(list.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const AudioDevice& d : *list) out.push_back(to_json(d));
    return out;
}

}  // namespace audio
