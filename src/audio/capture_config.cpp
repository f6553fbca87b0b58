// Capture config checks, in order: blank device id, zero rate, zero channels.
#include "audio/capture_config.hpp"

#include "audio/error.hpp"

namespace audio::stream {

namespace {

// Unicode White_Space code points.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// True when the UTF-8 text holds nothing but white space (an invalid byte is not white space).
bool only_white_space(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        char32_t c;
        size_t len;
        if (b < 0x80) {
            c = b;
            len = 1;
        } else if ((b >> 5) == 0x6) {
            c = b & 0x1F;
            len = 2;
        } else if ((b >> 4) == 0xE) {
            c = b & 0x0F;
            len = 3;
        } else {
            return false;  // 4-byte sequences hold no white space; other lead bytes are invalid
        }
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cb = static_cast<unsigned char>(s[i + k]);
            if ((cb >> 6) != 0x2) return false;
            c = (c << 6) | (cb & 0x3F);
        }
        if (!is_white_space(c)) return false;
        i += len;
    }
    return true;
}

util::Error invalid(const char* message) {
    return AudioError{AudioError::Kind::InvalidConfig, message}.error();
}

}  // namespace

util::Result<CaptureConfig> validate_config(const CaptureConfig& config) {
    if (only_white_space(config.device_id)) return invalid("device_id must not be empty");
    if (config.sample_rate == 0) return invalid("sample_rate must be greater than zero");
    if (config.channels == 0) return invalid("channels must be greater than zero");
    return config;
}

}  // namespace audio::stream
