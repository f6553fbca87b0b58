// Secret redaction: a byte scanner over ASCII names; values end at a blank, a quote or a
// separator of the surrounding syntax.
#include "diagnostics/redact.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace diagnostics {
namespace {

// Names whose value is a secret, compared without letter case; "-" and "_" are interchangeable.
// The provider headers come before "api_key", which their tails would otherwise not match.
constexpr std::array<std::string_view, 14> SECRET_NAMES = {
    "x_goog_api_key", "x_api_key",     "ocp_apim_subscription_key",
    "api_key",        "apikey",        "api_secret", "secret", "access_token", "refresh_token",
    "session_token",  "token",         "password",   "authorization",         "client_secret",
};
// A name that is a secret only as a query parameter ("?key=...", "&key=..."): elsewhere it is an
// ordinary word.
constexpr std::string_view QUERY_SECRET_NAME = "key";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool value_end(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '&' || c == ',' ||
           c == ';' || c == '}' || c == ')' || c == ']' || c == '<' || c == '>';
}

// The length of `name` when the text at i spells it (case-insensitive, "-" for "_"), else 0.
size_t spells(std::string_view text, size_t i, std::string_view name) {
    if (text.size() - i < name.size()) return 0;
    for (size_t k = 0; k < name.size(); ++k) {
        char c = lower(text[i + k]);
        if (c == '-') c = '_';
        if (c != name[k]) return 0;
    }
    return name.size();
}

// How a value is quoted: not, by a single or double quote, or by a double quote escaped once (a
// JSON text inside a JSON string).
enum class Quote { None, Single, Double, EscapedDouble };

// The quote at j and its length, if one stands there.
std::pair<Quote, size_t> quote_at(std::string_view text, size_t j) {
    if (j < text.size() && text[j] == '\'') return {Quote::Single, 1};
    if (j < text.size() && text[j] == '"') return {Quote::Double, 1};
    if (j + 1 < text.size() && text[j] == '\\' && text[j + 1] == '"') return {Quote::EscapedDouble, 2};
    return {Quote::None, 0};
}

struct ValueStart {
    size_t at;
    Quote quote;
};

// After a name at i..j: an optional closing quote, blanks, "=" or ":", blanks, an optional
// opening quote. The offset of the value and its quote, or nothing.
std::optional<ValueStart> value_start(std::string_view text, size_t j) {
    j += quote_at(text, j).second;
    while (j < text.size() && text[j] == ' ') ++j;
    if (j >= text.size() || (text[j] != '=' && text[j] != ':')) return std::nullopt;
    ++j;
    while (j < text.size() && text[j] == ' ') ++j;
    const auto [quote, n] = quote_at(text, j);
    return ValueStart{j + n, quote};
}

size_t value_length(std::string_view text, size_t at) {
    size_t n = 0;
    while (at + n < text.size() && !value_end(text[at + n])) ++n;
    return n;
}

// A quoted value reaches to its closing quote; a backslash escapes the character after it, so
// an escaped quote inside stays part of the value. Inside an escaped JSON text every character
// of the inner text is itself written escaped or plain, and an unescaped double quote ends the
// outer string.
size_t quoted_length(std::string_view text, size_t at, Quote quote) {
    size_t i = at;
    if (quote == Quote::Single) {
        while (i < text.size() && text[i] != '\'') ++i;
        return i - at;
    }
    if (quote == Quote::Double) {
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        return std::min(i, text.size()) - at;
    }
    // One character of the inner text: its offset and length in the outer one.
    auto inner = [&](size_t k) -> std::pair<char, size_t> {
        if (text[k] == '\\' && k + 1 < text.size()) return {text[k + 1], 2};
        return {text[k], 1};
    };
    while (i < text.size()) {
        if (text[i] == '"') break;  // the outer string ends
        auto [c, n] = inner(i);
        if (c == '"') break;  // the inner value ends
        if (c == '\\' && i + n < text.size()) n += inner(i + n).second;
        i += n;
    }
    return std::min(i, text.size()) - at;
}

// The value at `at`; a value that starts with an authorization scheme ("Bearer ", "Basic ")
// reaches over the scheme to the credential after it.
size_t scheme_value_length(std::string_view text, size_t at) {
    for (std::string_view scheme : {std::string_view("bearer "), std::string_view("basic ")}) {
        if (size_t n = spells(text, at, scheme); n != 0) {
            size_t end = at + n;
            while (end < text.size() && text[end] == ' ') ++end;
            const size_t len = value_length(text, end);
            if (len != 0) return end + len - at;
        }
    }
    return value_length(text, at);
}

}  // namespace

std::string redact_secrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const bool at_word_start = i == 0 || !word_char(text[i - 1]);
        if (at_word_start) {
            if (size_t n = spells(text, i, "bearer "); n != 0) {
                size_t at = i + n;
                while (at < text.size() && text[at] == ' ') ++at;
                const size_t len = value_length(text, at);
                if (len != 0) {
                    out.append(text.substr(i, at - i));
                    out.append(REDACTED);
                    i = at + len;
                    continue;
                }
            }
            bool replaced = false;
            const bool in_query = i > 0 && (text[i - 1] == '?' || text[i - 1] == '&');
            for (std::string_view name : SECRET_NAMES) {
                const size_t n = spells(text, i, name);
                if (n == 0 || (i + n < text.size() && word_char(text[i + n]))) continue;
                const auto start = value_start(text, i + n);
                if (!start) continue;
                const size_t at = start->at;
                const size_t len = start->quote == Quote::None ? scheme_value_length(text, at)
                                                               : quoted_length(text, at, start->quote);
                if (len == 0) continue;
                out.append(text.substr(i, at - i));
                out.append(REDACTED);
                i = at + len;
                replaced = true;
                break;
            }
            if (replaced) continue;
            if (const size_t n = spells(text, i, QUERY_SECRET_NAME);
                in_query && n != 0 && i + n < text.size() && text[i + n] == '=') {
                const size_t len = value_length(text, i + n + 1);
                out.append(text.substr(i, n + 1));
                if (len != 0) out.append(REDACTED);
                i += n + 1 + len;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

}  // namespace diagnostics
