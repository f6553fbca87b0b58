// Secret redaction: a byte scanner over ASCII names; values end at a blank, a quote or a
// separator of the surrounding syntax (percent-encoded where the name's separator was).
#include "diagnostics/redact.hpp"

#include "util/ascii.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace diagnostics {
namespace {

// Names whose value is a secret however they end, compared without letter case; "-" and "_"
// are interchangeable. Every name whose last part is "key", "token", "secret" or "password" (in
// snake, kebab or camel form: "azure_key", "x-api-key", "accessToken") is one too.
constexpr std::array<std::string_view, 6> SECRET_NAMES = {
    "apikey", "token", "secret", "password", "authorization", "passwd",
};
constexpr std::array<std::string_view, 4> SECRET_ENDINGS = {"key", "token", "secret", "password"};
// A name that is a secret only as a query parameter ("?key=...", "&key=..."): elsewhere it is an
// ordinary word.
constexpr std::string_view QUERY_SECRET_NAME = "key";

bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool small(char c) { return c >= 'a' && c <= 'z'; }
bool alnum(char c) { return small(c) || upper(c) || (c >= '0' && c <= '9'); }

bool word_char(char c) { return alnum(c) || c == '_' || c == '-'; }

bool value_end(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '&' || c == ',' ||
           c == ';' || c == '}' || c == ')' || c == ']' || c == '<' || c == '>';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = util::ascii_lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The byte a "%XX" at i stands for, or -1.
int percent_at(std::string_view text, size_t i) {
    if (i + 2 >= text.size() || text[i] != '%') return -1;
    const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// The length of `name` when the text at i spells it (case-insensitive, "-" for "_"), else 0.
size_t spells(std::string_view text, size_t i, std::string_view name) {
    if (text.size() - i < name.size()) return 0;
    for (size_t k = 0; k < name.size(); ++k) {
        char c = util::ascii_lower(text[i + k]);
        if (c == '-') c = '_';
        if (c != name[k]) return 0;
    }
    return name.size();
}

size_t word_length(std::string_view text, size_t i) {
    size_t n = 0;
    while (i + n < text.size() && word_char(text[i + n])) ++n;
    return n;
}

// One of the names, or a name whose last part is one of the endings: after "_" or "-", or as a
// capitalised part after a letter or digit ("accessToken", "APIKey"; not "monkey", "MONKEY").
bool secret_name(std::string_view word) {
    for (std::string_view name : SECRET_NAMES)
        if (word.size() == name.size() && spells(word, 0, name) == name.size()) return true;
    for (std::string_view ending : SECRET_ENDINGS) {
        if (word.size() <= ending.size()) continue;
        const size_t k = word.size() - ending.size();
        if (spells(word, k, ending) == 0) continue;
        const char before = word[k - 1];
        if (before == '_' || before == '-') return true;
        if (upper(word[k]) && alnum(before) &&
            std::all_of(word.begin() + static_cast<std::ptrdiff_t>(k) + 1, word.end(), small))
            return true;
    }
    return false;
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
    bool encoded;  // the separator was percent-encoded: so are the value's own ends
};

// After a name at i..j: an optional closing quote, blanks, "=" or ":" (or "%3D", "%3A"), blanks,
// an optional opening quote. The offset of the value and its quote, or nothing.
std::optional<ValueStart> value_start(std::string_view text, size_t j, bool colon = true) {
    j += quote_at(text, j).second;
    while (j < text.size() && text[j] == ' ') ++j;
    bool encoded = false;
    if (j < text.size() && (text[j] == '=' || (colon && text[j] == ':'))) {
        ++j;
    } else if (const int c = percent_at(text, j); c == '=' || (colon && c == ':')) {
        j += 3;
        encoded = true;
    } else {
        return std::nullopt;
    }
    while (j < text.size() && text[j] == ' ') ++j;
    const auto [quote, n] = quote_at(text, j);
    return ValueStart{j + n, quote, encoded};
}

size_t value_length(std::string_view text, size_t at, bool encoded = false) {
    size_t n = 0;
    while (at + n < text.size() && !value_end(text[at + n])) {
        if (encoded) {
            const int c = percent_at(text, at + n);
            if (c >= 0 && value_end(static_cast<char>(c))) break;
        }
        ++n;
    }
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
size_t scheme_value_length(std::string_view text, size_t at, bool encoded) {
    for (std::string_view scheme : {std::string_view("bearer "), std::string_view("basic ")}) {
        if (size_t n = spells(text, at, scheme); n != 0) {
            size_t end = at + n;
            while (end < text.size() && text[end] == ' ') ++end;
            const size_t len = value_length(text, end);
            if (len != 0) return end + len - at;
        }
    }
    return value_length(text, at, encoded);
}

size_t run_length(std::string_view text, size_t i) {
    size_t n = 0;
    while (i + n < text.size() && word_char(text[i + n])) ++n;
    return n;
}

// A secret that carries no name: a JSON web token ("eyJ..." header, payload and signature
// joined by dots), or a provider's key by its prefix ("sk-...", "AIza..."). Its length, or 0.
size_t bare_secret_length(std::string_view text, size_t i) {
    if (text.substr(i).starts_with("eyJ")) {
        const size_t header = run_length(text, i);
        if (header >= 8 && i + header < text.size() && text[i + header] == '.') {
            const size_t payload = run_length(text, i + header + 1);
            const size_t after = i + header + 1 + payload;
            if (payload >= 4 && after < text.size() && text[after] == '.')
                return header + 1 + payload + 1 + run_length(text, after + 1);
        }
    }
    for (std::string_view prefix : {std::string_view("sk-"), std::string_view("AIza")}) {
        if (!text.substr(i).starts_with(prefix)) continue;
        const size_t n = run_length(text, i);
        if (n >= prefix.size() + 20) return n;
    }
    return 0;
}

// The user information of a URL at i ("://user:secret@host" at its "://"): its offset and length.
std::optional<std::pair<size_t, size_t>> user_info(std::string_view text, size_t i) {
    if (!text.substr(i).starts_with("://")) return std::nullopt;
    const size_t at = i + 3;
    size_t n = 0;
    while (at + n < text.size()) {
        const char c = text[at + n];
        if (c == '@') return n == 0 ? std::nullopt : std::optional(std::pair(at, n));
        if (c == '/' || c == '?' || c == '#' || c == '[' || value_end(c) || c == '\\') return std::nullopt;
        ++n;
    }
    return std::nullopt;
}

bool email_local_char(char c) { return alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-'; }
bool email_domain_char(char c) { return alnum(c) || c == '.' || c == '-'; }

}  // namespace

std::string redact_secrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    auto replace = [&](size_t keep_to, size_t end) {
        out.append(text.substr(i, keep_to - i));
        out.append(REDACTED);
        i = end;
    };
    while (i < text.size()) {
        if (auto info = user_info(text, i)) {
            replace(info->first, info->first + info->second);
            continue;
        }
        // A word starts after a character that is none, also after a percent-encoded byte.
        const bool after_escape = i >= 3 && percent_at(text, i - 3) >= 0;
        const bool at_word_start = i == 0 || !word_char(text[i - 1]) || after_escape;
        if (at_word_start) {
            if (size_t n = spells(text, i, "bearer "); n != 0) {
                size_t at = i + n;
                while (at < text.size() && text[at] == ' ') ++at;
                const size_t len = value_length(text, at);
                if (len != 0) {
                    replace(at, at + len);
                    continue;
                }
            }
            if (const size_t n = bare_secret_length(text, i); n != 0) {
                replace(i, i + n);
                continue;
            }
            const size_t word = word_length(text, i);
            const char before = i == 0 ? '\0' : text[i - 1];
            const int escaped = after_escape ? percent_at(text, i - 3) : -1;
            const bool in_query = before == '?' || before == '&' || escaped == '?' || escaped == '&';
            if (word != 0 && secret_name(text.substr(i, word))) {
                if (const auto start = value_start(text, i + word)) {
                    const size_t at = start->at;
                    const size_t len = start->quote == Quote::None ? scheme_value_length(text, at, start->encoded)
                                                                   : quoted_length(text, at, start->quote);
                    if (len != 0) {
                        replace(at, at + len);
                        continue;
                    }
                }
            } else if (in_query && word == QUERY_SECRET_NAME.size() && spells(text, i, QUERY_SECRET_NAME) != 0) {
                if (const auto start = value_start(text, i + word, false); start && start->quote == Quote::None) {
                    const size_t len = value_length(text, start->at, start->encoded);
                    if (len != 0) {
                        replace(start->at, start->at + len);
                        continue;
                    }
                }
            }
        }
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

std::string redact_email_addresses(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
        size_t begin = at;
        while (begin > copied && email_local_char(text[begin - 1])) --begin;
        size_t end = at + 1;
        while (end < text.size() && email_domain_char(text[end])) ++end;
        while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;  // a sentence's full stop
        const std::string_view domain = text.substr(at + 1, end - at - 1);
        const size_t dot = domain.rfind('.');
        if (begin == at || dot == std::string_view::npos || dot == 0 || dot + 2 > domain.size()) continue;
        out.append(text.substr(copied, begin - copied));
        out.append(REDACTED);
        copied = end;
        at = end - 1;
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace diagnostics
