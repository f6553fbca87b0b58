// Conversion table, mono mix-down, meter and silence threshold.
#include "audio/convert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using audio::StreamFormat;
using audio::stream::convert_packet;

StreamFormat pcm(uint16_t bits, uint16_t channels = 1) {
    return {48000, channels, bits, audio::FORMAT_TAG_PCM, false, "pcm"};
}

struct IntCase {
    const char* name;
    uint16_t bits;
    std::vector<uint8_t> bytes;  // one sample, little-endian
    float expected;
};

TEST(ConvertPacket, IntegerTable) {
    const IntCase cases[] = {
        {"u8 zero level", 8, {0x80}, 0.0f},
        {"u8 lowest", 8, {0x00}, -1.0f},
        {"u8 highest", 8, {0xFF}, 0.9921875f},
        {"s16 max", 16, {0xFF, 0x7F}, 1.0f},
        {"s16 min", 16, {0x00, 0x80}, -1.0000305f},
        {"s16 one", 16, {0x01, 0x00}, 1.0f / 32767.0f},
        {"s24 max", 24, {0xFF, 0xFF, 0x7F}, 8388607.0f * 1.1920929e-7f},
        {"s24 min", 24, {0x00, 0x00, 0x80}, -1.0f},
        {"s24 minus one", 24, {0xFF, 0xFF, 0xFF}, -1.1920929e-7f},
        {"s32 min", 32, {0x00, 0x00, 0x00, 0x80}, -1.0f},
        {"s32 half", 32, {0x00, 0x00, 0x00, 0x40}, 0.5f},
        {"4 bits read as one byte", 4, {0xC0}, 0.5f},
        {"40 bits unsupported", 40, {1, 2, 3, 4, 0x40}, 0.0f},
    };
    for (const auto& c : cases) {
        auto out = convert_packet(pcm(c.bits), c.bytes.data(), 1);
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_NEAR(out[0], c.expected, 1e-7) << c.name;
        // A packet as long as a fragment goes through the loop's wide steps and its tail.
        constexpr uint32_t frames = 963;
        std::vector<uint8_t> packet;
        for (uint32_t i = 0; i < frames * 2; ++i) packet.insert(packet.end(), c.bytes.begin(), c.bytes.end());
        out = convert_packet(pcm(c.bits, 2), packet.data(), frames);
        ASSERT_EQ(out.size(), frames * 2) << c.name;
        EXPECT_EQ(std::count(out.begin(), out.end(), out[0]), frames * 2) << c.name;
        EXPECT_NEAR(out[0], c.expected, 1e-7) << c.name;
    }
}

TEST(ConvertPacket, InterleavedStereoKeepsOrder) {
    const uint8_t bytes[] = {0xFF, 0x7F, 0x00, 0x80, 0x00, 0x00, 0x01, 0x00};  // 2 frames x 2 ch
    auto out = convert_packet(pcm(16, 2), bytes, 2);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_FLOAT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[1], -1.0000305f);
    EXPECT_FLOAT_EQ(out[2], 0.0f);
    EXPECT_FLOAT_EQ(out[3], 1.0f / 32767.0f);
}

TEST(ConvertPacket, FloatCopiedOnlyAtThirtyTwoBits) {
    const float in[] = {0.25f, -1.5f, 0.0f, 1.0f};
    StreamFormat f{44100, 2, 32, audio::FORMAT_TAG_FLOAT, true, "float32le"};
    auto out = convert_packet(f, reinterpret_cast<const uint8_t*>(in), 2);
    EXPECT_EQ(out, std::vector<float>(std::begin(in), std::end(in)));
    // Samples that do not start on a float's alignment read the same.
    alignas(float) uint8_t shifted[sizeof(in) + 1];
    std::memcpy(shifted + 1, in, sizeof(in));
    EXPECT_EQ(convert_packet(f, shifted + 1, 2), std::vector<float>(std::begin(in), std::end(in)));

    // A float format of another width is not read as 32-bit floats (a 16-bit buffer is half as
    // long): it yields silence of the right length.
    f.bits_per_sample = 16;
    out = convert_packet(f, reinterpret_cast<const uint8_t*>(in), 2);
    EXPECT_EQ(out, std::vector<float>(4, 0.0f));
}

TEST(MixDownMono, AveragesEachFrame) {
    EXPECT_EQ(audio::stream::mix_down_mono({1.0f, 0.0f, -0.5f, -0.5f, 0.25f, 0.75f}, 2),
              (std::vector<float>{0.5f, -0.5f, 0.5f}));
    EXPECT_EQ(audio::stream::mix_down_mono({0.3f, 0.3f, 0.6f, 0.0f, 0.0f, 0.0f}, 3),
              (std::vector<float>{0.4f, 0.0f}));
}

TEST(Meter, Values) {
    auto m = audio::stream::meter({0.5f, -0.5f, 0.5f, -0.5f});
    EXPECT_FLOAT_EQ(m.peak, 0.5f);
    EXPECT_FLOAT_EQ(m.rms, 0.5f);
    EXPECT_FLOAT_EQ(m.first, 0.5f);
    EXPECT_NEAR(m.dbfs(), -6.0206f, 1e-3);

    m = audio::stream::meter({std::numeric_limits<float>::quiet_NaN(), -0.25f});
    EXPECT_FLOAT_EQ(m.peak, 0.25f);  // NaN does not count

    m = audio::stream::meter({0.0f, 0.0f});
    EXPECT_FLOAT_EQ(m.dbfs(), -200.0f);  // floor of 1e-10

    // A fragment's length: the peak, a NaN and the tail beyond a whole number of lanes all count
    // as in a plain pass.
    std::vector<float> fragment(1923, 0.25f);
    fragment[0] = -0.125f;
    fragment[777] = -0.75f;
    fragment[1000] = std::numeric_limits<float>::quiet_NaN();
    fragment[1922] = 0.5f;
    m = audio::stream::meter(fragment);
    EXPECT_FLOAT_EQ(m.peak, 0.75f);
    EXPECT_FLOAT_EQ(m.first, -0.125f);
    EXPECT_TRUE(std::isnan(m.rms));
    fragment[1000] = 0.25f;
    fragment[1922] = 0.875f;
    m = audio::stream::meter(fragment);
    EXPECT_FLOAT_EQ(m.peak, 0.875f);
    double squares = 0;
    for (float v : fragment) squares += double(v) * v;
    EXPECT_NEAR(m.rms, std::sqrt(squares / fragment.size()), 1e-6);

    m = audio::stream::meter({});
    EXPECT_EQ(m.peak, 0.0f);
    EXPECT_EQ(m.rms, 0.0f);
    EXPECT_EQ(m.first, 0.0f);
    EXPECT_EQ(m.dbfs(), -200.0f);
}

TEST(Silence, ThresholdIsMinusSeventyDbfs) {
    using audio::stream::is_silent;
    using audio::stream::meter;
    const float t = audio::stream::SILENCE_THRESHOLD;
    EXPECT_NEAR(20.0 * std::log10(t), -70.0, 1e-4);
    struct {
        std::vector<float> samples;
        bool silent;
    } cases[] = {
        {{}, true},
        {{0.0003f, -0.0003f}, true},
        {{0.0004f, 0.0f, 0.0f, 0.0f}, false},  // peak above, RMS below: still audible
        {{0.5f}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_silent(c.samples, meter(c.samples)), c.silent) << c.samples.size();
    }
}

}  // namespace
