// Secret redaction: a byte scanner over ASCII names; values end at a blank, a quote or a
// separator of the surrounding syntax.
#include "diagnostics/redact.hpp"

#include <array>

namespace diagnostics {
namespace {

// Names whose value is a secret, compared without letter case; "-" and "_" are interchangeable.
constexpr std::array<std::string_view, 11> SECRET_NAMES = {
    "api_key",       "apikey",        "api_secret", "secret", "access_token", "refresh_token",
    "session_token", "token",         "password",   "authorization",         "client_secret",
};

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

// After a name at i..j: an optional closing quote, blanks, "=" or ":", blanks, an optional
// opening quote. The offset of the value, or npos.
size_t value_start(std::string_view text, size_t j) {
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
    while (j < text.size() && text[j] == ' ') ++j;
    if (j >= text.size() || (text[j] != '=' && text[j] != ':')) return std::string_view::npos;
    ++j;
    while (j < text.size() && text[j] == ' ') ++j;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
    return j;
}

size_t value_length(std::string_view text, size_t at) {
    size_t n = 0;
    while (at + n < text.size() && !value_end(text[at + n])) ++n;
    return n;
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
            for (std::string_view name : SECRET_NAMES) {
                const size_t n = spells(text, i, name);
                if (n == 0 || (i + n < text.size() && word_char(text[i + n]))) continue;
                const size_t at = value_start(text, i + n);
                if (at == std::string_view::npos) continue;
                const size_t len = scheme_value_length(text, at);
                if (len == 0) continue;
                out.append(text.substr(i, at - i));
                out.append(REDACTED);
                i = at + len;
                replaced = true;
                break;
            }
            if (replaced) continue;
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

}  // namespace diagnostics
