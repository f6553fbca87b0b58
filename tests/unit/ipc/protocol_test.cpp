// PCMB frame bytes, the messages we send, and the lenient reading of the backend's messages.
#include "ipc/protocol.hpp"
#include "ipc/connection.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using ipc::parse_inbound;

// Reads four bytes, lowest first; the caller makes sure that they exist. A byte is promoted to int
// before the shift, so the top one is cast first: 0x80 << 24 would otherwise run into the sign
// bit.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(PcmbFrame, HeaderAndSamplesByteForByte) {
    struct Case {
        size_t samples;
        std::uint32_t rate;
        std::uint16_t channels;
        size_t bytes;
        std::uint32_t frames;
    };
    // A frame is 16 header bytes plus 4 per sample: 960 samples give 3856. The frame count rounds
    // down, so 7 samples in 2 channels give 3. With 258 channels the count is 6 / 258 = 0, while
    // the header's channel byte keeps only the low 8 bits, 2.
    for (const Case& c : {Case{960, 48000, 2, 3856, 480}, Case{441, 44100, 1, 1780, 441}, Case{0, 16000, 1, 16, 0},
                          Case{7, 8000, 2, 44, 3}, Case{6, 48000, 258, 40, 0}}) {
        SCOPED_TRACE(c.samples);
        audio::AudioChunk chunk{std::vector<float>(c.samples), c.rate, c.channels};
        // Steps of 0.25 are exact in a float. The values run from -1.0 to far above 1.0, so
        // clipping or scaling in the encoder would show in the bit comparison.
        for (size_t i = 0; i < c.samples; ++i) chunk.samples[i] = static_cast<float>(i) * 0.25f - 1.0f;
        auto f = ipc::encode_audio_frame(chunk);
        // Fatal on a mismatch, because the reads below index into the frame without checks.
        ASSERT_EQ(f.size(), c.bytes);
        EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "PCMB");
        EXPECT_EQ(u32_at(f, 4), c.rate);
        EXPECT_EQ(u32_at(f, 8), c.frames);
        EXPECT_EQ(f[12], static_cast<std::uint8_t>(c.channels));
        EXPECT_EQ(f[13], 0);
        EXPECT_EQ(f[14], 0);
        EXPECT_EQ(f[15], 0);
        for (size_t i = 0; i < c.samples; ++i) {
            std::uint32_t bits;
            std::memcpy(&bits, &chunk.samples[i], 4);
            ASSERT_EQ(u32_at(f, 16 + 4 * i), bits);
        }
        EXPECT_EQ(chunk.samples.size(), c.samples);  // the chunk is left as it was
    }
}

TEST(OutboundMessages, CompactWithKeysInOrder) {
    EXPECT_EQ(ipc::auth_message("abc-_"), R"({"secret":"abc-_","type":"auth"})");
    EXPECT_EQ(ipc::RELOAD_CONFIG_MESSAGE, R"({"type":"reload_config"})");
    EXPECT_EQ(ipc::PING_MESSAGE, R"({"type":"ping"})");
    EXPECT_EQ(ipc::GET_USAGE_MESSAGE, R"({"type":"get_usage"})");
}

TEST(InboundMessages, SubtitleDefaults) {
    struct Case {
        const char* text;
        std::string source;
        bool is_final;
        std::optional<std::string> translated, delta, utterance_id, language;
    };
    // A field of the wrong type reads as if it were absent: the string "false" leaves `is_final`
    // at true, and a null or a number leaves an optional empty. An empty `translated` stays an
    // empty string, distinct from a missing one.
    const Case cases[] = {
        {R"({"type":"subtitle"})", "", true, {}, {}, {}, {}},
        {R"({"type":"subtitle","translated":""})", "", true, "", {}, {}, {}},
        {R"({"type":"subtitle","text":"a","is_final":"false"})", "a", true, {}, {}, {}, {}},
        {R"({"type":"subtitle","text":"a","is_final":false,"delta":"d","utterance_id":"u1","language":"en"})", "a",
         false, {}, "d", "u1", "en"},
        {R"({"type":"subtitle","text":5,"translated":null,"delta":1,"utterance_id":[],"language":{}})", "", true, {},
         {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = parse_inbound(c.text);
        ASSERT_TRUE(m);
        // std::get throws when the variant holds another message, so this line also checks that
        // the type was recognised.
        auto& s = std::get<ipc::SubtitleMessage>(*m);
        EXPECT_EQ(s.text, c.source);
        EXPECT_EQ(s.is_final, c.is_final);
        EXPECT_EQ(s.translated, c.translated);
        EXPECT_EQ(s.delta, c.delta);
        EXPECT_EQ(s.utterance_id, c.utterance_id);
        EXPECT_EQ(s.language, c.language);
    }
}

TEST(InboundMessages, UsageIntegersOnlyWhenNonNegativeWhole) {
    struct Case {
        const char* text;
        std::uint64_t in, out;
        std::string provider;
        std::optional<std::string> model, session;
    };
    // Anything but a non-negative JSON integer that fits 64 bits reads as 0. 18446744073709551615
    // is the largest that fits and is kept, one more gives 0. 2.0 gives 0 as well, whole though it
    // is, because it is written as a fraction. A provider that is missing or not a string becomes
    // "none".
    const Case cases[] = {
        {R"({"type":"usage","tokens_input":-5,"tokens_output":2.5})", 0, 0, "none", {}, {}},
        {R"({"type":"usage","tokens_input":18446744073709551615,"tokens_output":7,"provider":"p","model":"m","session_id":"s"})",
         18446744073709551615ull, 7, "p", "m", "s"},
        {R"({"type":"usage","tokens_input":18446744073709551616,"tokens_output":"3","provider":1})", 0, 0, "none", {},
         {}},
        {R"({"type":"usage","tokens_input":2.0})", 0, 0, "none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = parse_inbound(c.text);
        ASSERT_TRUE(m);
        auto& u = std::get<ipc::UsageMessage>(*m);
        EXPECT_EQ(u.tokens_input, c.in);
        EXPECT_EQ(u.tokens_output, c.out);
        EXPECT_EQ(u.provider, c.provider);
        EXPECT_EQ(u.model, c.model);
        EXPECT_EQ(u.session_id, c.session);
    }
}

TEST(InboundMessages, StatusMessagesAndIgnoredInput) {
    // A known type is accepted without its other fields; the missing state reads as an empty
    // string.
    auto conn = parse_inbound(R"({"type":"asr_connection"})");
    ASSERT_TRUE(conn);
    EXPECT_EQ(std::get<ipc::AsrConnectionMessage>(*conn).state, "");
    auto err = parse_inbound(R"({"type":"usage_error","kind":"session_expired"})");
    ASSERT_TRUE(err);
    EXPECT_EQ(std::get<ipc::UsageErrorMessage>(*err).kind, "session_expired");
    // Each of these gives no message: text that is not JSON, a missing or non-string type, an
    // array, an unknown type, empty input and a cut-off object.
    for (const char* ignored : {"hello", R"({"kind":"x"})", R"({"type":7})", R"(["subtitle"])", R"({"type":"pong"})",
                                "", R"({"type":"subtitle")"})
        EXPECT_FALSE(parse_inbound(ignored)) << ignored;
}

TEST(InboundMessages, OptionalTextsAsLogged) {
    EXPECT_EQ(ipc::debug_optional(std::nullopt), "None");
    // The inner quote comes out escaped, so the end of the logged value stays recognisable.
    EXPECT_EQ(ipc::debug_optional(std::string("u\"1")), R"(Some("u\"1"))");
}

TEST(WsAddress, Parsing) {
    auto a = ipc::parse_ws_url("ws://127.0.0.1:8765");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->host, "127.0.0.1");
    EXPECT_EQ(a->port, 8765);
    // A URL without a path gets "/" as its target.
    EXPECT_EQ(a->target, "/");
    // In turn: nothing at all, the wrong scheme, no port, port 0, a port above 65535, an empty
    // host, and a port with a letter after its digits.
    for (const char* bad : {"", "http://127.0.0.1:1", "ws://127.0.0.1", "ws://127.0.0.1:0", "ws://127.0.0.1:70000",
                            "ws://:80", "ws://h:12x"})
        EXPECT_FALSE(ipc::parse_ws_url(bad)) << bad;
}

}  // namespace
