// The record format choice and the exact-silence test of the PulseAudio backend.
#include "platform/audio/format.hpp"

#include <gtest/gtest.h>

namespace {

using namespace audio::pulse;

// Checks three pure functions on PulseAudio sample specs: record_sample_format picks the format to
// record in, stream_format turns a spec into the format facts, and is_exact_silence reads raw
// bytes by those facts. Formats outside the five kept ones, such as big-endian or 24 bits in 32,
// are recorded as little-endian float.
TEST(RecordSampleFormat, OwnFormatWhenConvertibleElseFloat) {
    struct {
        pa_sample_format_t device, recorded;
    } cases[] = {
        {PA_SAMPLE_U8, PA_SAMPLE_U8},           {PA_SAMPLE_S16LE, PA_SAMPLE_S16LE},
        {PA_SAMPLE_S24LE, PA_SAMPLE_S24LE},     {PA_SAMPLE_S32LE, PA_SAMPLE_S32LE},
        {PA_SAMPLE_FLOAT32LE, PA_SAMPLE_FLOAT32LE}, {PA_SAMPLE_S16BE, PA_SAMPLE_FLOAT32LE},
        {PA_SAMPLE_S24_32LE, PA_SAMPLE_FLOAT32LE},  {PA_SAMPLE_ALAW, PA_SAMPLE_FLOAT32LE},
        {PA_SAMPLE_FLOAT32BE, PA_SAMPLE_FLOAT32LE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record_sample_format(c.device), c.recorded) << pa_sample_format_to_string(c.device);
    }
}

TEST(StreamFormat, FactsOfTheSpec) {
    auto f = stream_format({PA_SAMPLE_S24LE, 44100, 6});
    EXPECT_EQ(f.sample_rate, 44100u);
    EXPECT_EQ(f.channels, 6);
    EXPECT_EQ(f.bits_per_sample, 24);
    EXPECT_FALSE(f.is_float);
    EXPECT_EQ(f.format_tag, audio::FORMAT_TAG_PCM);
    EXPECT_EQ(f.subformat, "s24le");
    f = stream_format({PA_SAMPLE_FLOAT32LE, 48000, 2});
    EXPECT_TRUE(f.is_float);
    EXPECT_EQ(f.bits_per_sample, 32);
    EXPECT_EQ(f.format_tag, audio::FORMAT_TAG_FLOAT);
}

TEST(ExactSilence, ZeroLevelOfTheFormat) {
    const auto s16 = stream_format({PA_SAMPLE_S16LE, 48000, 2});
    const auto u8 = stream_format({PA_SAMPLE_U8, 48000, 1});
    const uint8_t zeros[8] = {};
    const uint8_t mids[4] = {0x80, 0x80, 0x80, 0x80};
    const uint8_t one_bit[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_TRUE(is_exact_silence(s16, zeros, sizeof zeros));
    // The last two bytes form the sample 0x0100, or 256: one set bit at the very end is enough, so
    // no threshold applies and the whole buffer counts.
    EXPECT_FALSE(is_exact_silence(s16, one_bit, sizeof one_bit));
    // The bytes that mean silence in u8 form 0x8080 here, which is -32640 as a signed sample.
    EXPECT_FALSE(is_exact_silence(s16, mids, sizeof mids));
    EXPECT_TRUE(is_exact_silence(u8, mids, sizeof mids));
    EXPECT_FALSE(is_exact_silence(u8, zeros, sizeof zeros));  // full negative swing, not silence
    // An empty buffer is not silence.
    EXPECT_FALSE(is_exact_silence(s16, zeros, 0));
}

}  // namespace
