// The two parameter parsers of the callback server and the secure random token.
#include "auth/oauth.hpp"

#include "util/base64url.hpp"
#include "util/utf8.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <string>
#include <vector>

namespace auth::oauth {
namespace {

// Decodes URL-encoded pairs into a ParamMap and provides the token, log text and redirect address
// used around a sign-in. parse_query and parse_form both go through parse_pairs, which splits the
// text and decodes each name and value; hex_value returns -1 to make decode keep a "%" literally.
// The functions share no state and need no order of calls.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%" and two hex digits become that byte; any other "%" and "+" stay as they are. Text that is
// not UTF-8 once decoded becomes empty.
std::string decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must exist: "%41" becomes "A", while a trailing "%4" is kept as it is.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    // Checked only after the loop, because one character may span several escapes, as in "%C3%A9".
    if (!util::is_valid_utf8(out)) return {};
    return out;
}

ParamMap parse_pairs(std::string_view text) {
    ParamMap map;
    std::size_t start = 0;
    // With "<=" an empty text still gives one empty piece, which is skipped for want of "="; after
    // the last piece start is size + 1 and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        // Only the first "=" splits, so "k=a=b" gives "a=b". A later duplicate name overwrites the
        // earlier one.
        if (auto eq = piece.find('='); eq != std::string_view::npos)
            map[decode(piece.substr(0, eq))] = decode(piece.substr(eq + 1));
        start = end + 1;
    }
    return map;
}

}  // namespace

ParamMap parse_query(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return {};
    return parse_pairs(target.substr(q + 1));
}

ParamMap parse_form(std::string_view body) { return parse_pairs(body); }

// n counts random bytes, not characters; the encoded text is longer. Zero gives an empty token
// without asking the random source.
util::Result<std::string> random_token(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1)
        return util::err("the secure random source failed");
    return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
}

// Keeps a missing value (None) distinct from an empty one (Some("")).
std::string debug_text(const std::optional<std::string>& v) {
    if (!v) return "None";
    std::string out = "Some(\"";
    for (unsigned char c : *v) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\")";
}

// The path must keep matching the "/callback" prefix that the server's route accepts.
std::string redirect_uri(std::uint16_t port) { return "http://localhost:" + std::to_string(port) + "/callback"; }

}  // namespace auth::oauth
