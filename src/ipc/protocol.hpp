// The wire protocol of the backend link: the PCMB audio frame, the text messages we send, and the
// lenient reading of the backend's messages (per-key defaults, unknown input ignored).
#pragma once

#include "audio/chunk.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ipc {

inline constexpr std::size_t PCMB_HEADER_BYTES = 16;

// One binary "PCMB" frame for the chunk: 16-byte little-endian header, then the samples.
std::vector<std::uint8_t> encode_audio_frame(const audio::AudioChunk& chunk);
// The frame's header alone: the writer sends it and then the chunk's samples as they are, as one
// frame, without copying them into a frame of their own first.
std::array<std::uint8_t, PCMB_HEADER_BYTES> audio_frame_header(const audio::AudioChunk& chunk);

// Compact, keys in ascending order.
std::string auth_message(std::string_view secret);
inline constexpr std::string_view RELOAD_CONFIG_MESSAGE = R"({"type":"reload_config"})";
inline constexpr std::string_view PING_MESSAGE = R"({"type":"ping"})";
inline constexpr std::string_view GET_USAGE_MESSAGE = R"({"type":"get_usage"})";

struct SubtitleMessage {
    std::string text;
    std::optional<std::string> translated;
    bool is_final = true;
    std::optional<std::string> delta;
    std::optional<std::string> utterance_id;
    std::optional<std::string> language;
};
struct UsageMessage {
    std::uint64_t tokens_input = 0;
    std::uint64_t tokens_output = 0;
    std::string provider = "none";
    std::optional<std::string> model;
    std::optional<std::string> session_id;
};
struct UsageErrorMessage {
    std::string kind;
};
struct AsrConnectionMessage {
    std::string state;
};
using InboundMessage = std::variant<SubtitleMessage, UsageMessage, UsageErrorMessage, AsrConnectionMessage>;

// Reads one text message of the backend. Nothing for text that is not JSON, a missing or
// non-string "type" and types we do not know.
std::optional<InboundMessage> parse_inbound(std::string_view text);

// None or Some("value") (the value JSON-quoted, cut after about 1 KiB), as the link's log records
// write optional texts.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace ipc
