// PCMB encoding, the messages we build, and the lenient reading of the backend's messages.
#include "ipc/protocol.hpp"

#include "util/log_text.hpp"

#include <nlohmann/json.hpp>

#include <bit>
#include <cstring>

namespace ipc {
namespace {

using nlohmann::json;

// Header numbers and samples are copied in the machine's own byte order, which matches the frame
// format only under this condition.
static_assert(std::endian::native == std::endian::little, "PCMB frames are little-endian");

void put_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// A value of another type, null included, counts as missing, so one odd field does not reject the
// whole message.
std::string string_or(const json& j, const char* key, std::string fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::optional<std::string> optional_string(const json& j, const char* key) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
}

// Only a non-negative integer of at most 64 bits counts; everything else is 0.
std::uint64_t u64_or_zero(const json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end()) return 0;
    // The parser stores 5 as unsigned and -5 as signed, so the branch below turns -5 into 0. 5.0
    // and integers too large for 64 bits are stored as floating point and end as 0 too.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    return 0;
}

}  // namespace

std::array<std::uint8_t, PCMB_HEADER_BYTES> audio_frame_header(const audio::AudioChunk& chunk) {
    std::array<std::uint8_t, PCMB_HEADER_BYTES> h{};
    std::uint8_t* p = h.data();
    std::memcpy(p, "PCMB", 4);
    put_u32(p + 4, chunk.sample_rate);
    // A channel count of 0 is divided as 1 to avoid a division by zero. The header carries samples
    // per channel: 960 samples in 2 channels are written as 480.
    const std::size_t channels = chunk.channels == 0 ? 1 : chunk.channels;
    put_u32(p + 8, static_cast<std::uint32_t>(chunk.samples.size() / channels));
    p[12] = static_cast<std::uint8_t>(chunk.channels);
    return h;
}

std::vector<std::uint8_t> encode_audio_frame(const audio::AudioChunk& chunk) {
    const auto header = audio_frame_header(chunk);
    std::vector<std::uint8_t> out(PCMB_HEADER_BYTES + 4 * chunk.samples.size());
    std::memcpy(out.data(), header.data(), PCMB_HEADER_BYTES);
    // An empty vector may return a null data pointer, which memcpy must not get even for a length
    // of 0.
    if (!chunk.samples.empty()) std::memcpy(out.data() + PCMB_HEADER_BYTES, chunk.samples.data(), 4 * chunk.samples.size());
    return out;
}

std::string auth_message(std::string_view secret) {
    return json{{"type", "auth"}, {"secret", std::string(secret)}}.dump();
}

std::optional<InboundMessage> parse_inbound(std::string_view text) {
    // Not the strict reader: the backend's messages are read leniently (a repeated key's last value).
    json j = json::parse(text, nullptr, false);
    // With exceptions turned off, malformed text comes back as a discarded value instead of a
    // throw.
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto type = j.find("type");
    if (type == j.end() || !type->is_string()) return std::nullopt;
    // A reference into j, not a copy; j must stay alive and unchanged while the type is compared.
    const auto& t = type->get_ref<const std::string&>();
    if (t == "subtitle") {
        SubtitleMessage m;
        m.text = string_or(j, "text", "");
        m.translated = optional_string(j, "translated");
        auto fin = j.find("is_final");
        // A subtitle counts as final unless the flag is a real boolean false; a missing flag or a
        // string such as "false" gives true.
        m.is_final = fin != j.end() && fin->is_boolean() ? fin->get<bool>() : true;
        m.delta = optional_string(j, "delta");
        m.utterance_id = optional_string(j, "utterance_id");
        m.language = optional_string(j, "language");
        return m;
    }
    if (t == "usage") {
        UsageMessage m;
        m.tokens_input = u64_or_zero(j, "tokens_input");
        m.tokens_output = u64_or_zero(j, "tokens_output");
        m.provider = string_or(j, "provider", "none");
        m.model = optional_string(j, "model");
        m.session_id = optional_string(j, "session_id");
        return m;
    }
    if (t == "usage_error") return UsageErrorMessage{string_or(j, "kind", "")};
    if (t == "asr_connection") return AsrConnectionMessage{string_or(j, "state", "")};
    // An unknown type gives the same empty result as malformed text, so the caller cannot tell the
    // two apart.
    return std::nullopt;
}

std::string debug_optional(const std::optional<std::string>& value) {
    if (!value) return "None";
    // JSON quoting escapes every control character; only the length is left to bound.
    std::string quoted = json(*value).dump();
    if (quoted.size() > util::LOG_VALUE_MAX) {
        // The byte at cut is the first one dropped. While it is a UTF-8 continuation byte, the cut
        // moves back to the start of that character: if it falls on the second byte of a two-byte
        // character, both bytes go, and the text stays valid UTF-8.
        std::size_t cut = util::LOG_VALUE_MAX;
        while (cut > 0 && (static_cast<unsigned char>(quoted[cut]) & 0xC0) == 0x80) --cut;
        quoted.resize(cut);
        // The cut also removed the closing quote, so it is put back after the ellipsis; the result
        // can thus be a few bytes longer than LOG_VALUE_MAX.
        quoted += "\u2026\"";
    }
    return "Some(" + quoted + ")";
}

}  // namespace ipc
