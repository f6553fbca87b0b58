// Secrets taken out of text that leaves the machine: bearer tokens, the values of key-like names
// ("api_key=...", "?key=...", "x-goog-api-key: ...", "\"accessToken\":\"...\"", quoted values with
// escaped quotes inside, also in a JSON text written inside a JSON string, also percent-encoded),
// the user information of URLs, and secrets known by their form alone (JSON web tokens, provider
// keys); e-mail addresses on request.
#pragma once

#include <string>
#include <string_view>

namespace diagnostics {

inline constexpr std::string_view REDACTED = "[REDACTED]";

// The text with every such value replaced by "[REDACTED]"; names and separators stay.
std::string redact_secrets(std::string_view text);
// The text with every e-mail address replaced by "[REDACTED]".
std::string redact_email_addresses(std::string_view text);

}  // namespace diagnostics
