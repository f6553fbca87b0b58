// Secrets taken out of text that leaves the machine: bearer tokens and the values of key-like
// names ("api_key=...", "?key=...", "x-goog-api-key: ...", "\"access_token\":\"...\"", quoted values
// with escaped quotes inside, also in a JSON text written inside a JSON string).
#pragma once

#include <string>
#include <string_view>

namespace diagnostics {

inline constexpr std::string_view REDACTED = "[REDACTED]";

// The text with every such value replaced by "[REDACTED]"; names and separators stay.
std::string redact_secrets(std::string_view text);

}  // namespace diagnostics
