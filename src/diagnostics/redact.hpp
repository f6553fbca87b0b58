// Secrets taken out of text that leaves the machine: bearer tokens and the values of key-like
// names ("api_key=...", "apikey: ...", "\"access_token\":\"...\"").
#pragma once

#include <string>
#include <string_view>

namespace diagnostics {

inline constexpr std::string_view REDACTED = "[REDACTED]";

// The text with every such value replaced by "[REDACTED]"; names and separators stay.
std::string redact_secrets(std::string_view text);

}  // namespace diagnostics
