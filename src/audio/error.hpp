// AudioError: the error of the audio side; its display text is a fixed prefix and the message.
#pragma once

#include "util/result.hpp"

#include <string>

namespace audio {

struct AudioError {
    enum class Kind { UnsupportedPlatform, DeviceEnumeration, InvalidConfig, NotImplemented };
    Kind kind;
    std::string message;

    std::string display() const {
        switch (kind) {
            case Kind::UnsupportedPlatform: return "unsupported platform: " + message;
            case Kind::DeviceEnumeration: return "audio device enumeration failed: " + message;
            case Kind::InvalidConfig: return "invalid audio stream config: " + message;
            case Kind::NotImplemented: return "audio capture not implemented: " + message;
        }
        return message;
    }
    // The error as it travels in a Result: its display text.
    util::Error error() const { return util::err(display()); }
};

}  // namespace audio
