// Sample format choice, stream format facts and the exact-silence test.
#include "platform/audio/format.hpp"

#include <cstring>

namespace audio::pulse {

pa_sample_format_t record_sample_format(pa_sample_format_t device) {
    switch (device) {
        case PA_SAMPLE_U8:
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S24LE:
        case PA_SAMPLE_S32LE:
        case PA_SAMPLE_FLOAT32LE:
            return device;
        default:
            return PA_SAMPLE_FLOAT32LE;
    }
}

StreamFormat stream_format(const pa_sample_spec& spec) {
    StreamFormat f;
    f.sample_rate = spec.rate;
    f.channels = spec.channels;
    f.bits_per_sample = static_cast<uint16_t>(pa_sample_size_of_format(spec.format) * 8);
    f.is_float = spec.format == PA_SAMPLE_FLOAT32LE || spec.format == PA_SAMPLE_FLOAT32BE;
    f.format_tag = f.is_float ? FORMAT_TAG_FLOAT : FORMAT_TAG_PCM;
    const char* name = pa_sample_format_to_string(spec.format);
    f.subformat = name ? name : "invalid";
    return f;
}

bool is_exact_silence(const StreamFormat& format, const uint8_t* data, size_t bytes) {
    if (!data || bytes == 0) return false;
    uint8_t zero = (!format.is_float && format.bits_per_sample == 8) ? 0x80 : 0x00;
    // Every byte equals the first one, and the first one is the zero byte.
    return data[0] == zero && std::memcmp(data, data + 1, bytes - 1) == 0;
}

}  // namespace audio::pulse
