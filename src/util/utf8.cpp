// UTF-8 validation after the well-formed byte sequences table of Unicode chapter 3.
#include "util/utf8.hpp"

namespace util {

// The lead byte picks the length and the range allowed for the second byte; further bytes may be
// anything from 80 to BF. i must lie inside s, since b(0) is read unchecked; the loops below see
// to that.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    std::size_t left = s.size() - i;
    if (c < 0x80) return 1;
    // k < left is tested before b(k), so a sequence cut off by the end of the text counts as
    // malformed and is not read past the end.
    auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < left && b(k) >= lo && b(k) <= hi;
    };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    // E0 9F BF would spell U+07FF, which fits in two bytes, so the second byte starts at A0. F0
    // below has the same limit at 90.
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    // ED A0 80 would be the surrogate U+D800, hence the upper limit 9F; F4 90 80 80 would be
    // U+110000, hence 8F below.
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

std::size_t utf8_error_offset(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

bool is_valid_utf8(std::string_view s) { return utf8_error_offset(s) == std::string_view::npos; }

std::string_view utf8_prefix(std::string_view s, std::size_t max_code_points) {
    std::size_t i = 0;
    for (std::size_t taken = 0; i < s.size() && taken < max_code_points; ++taken) {
        std::size_t n = utf8_sequence_length(s, i);
        // An invalid byte moves on by one, so the loop advances even in broken text.
        i += n == 0 ? 1 : n;
    }
    return s.substr(0, i);
}

namespace {

// Length in bytes of the White_Space code point that starts at i, or 0.
std::size_t space_length(std::string_view s, std::size_t i) {
    // Positions past the end read as 0, which matches no rule below.
    auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
    const unsigned c = at(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;
    if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8a) || at(2) == 0xa8 || at(2) == 0xa9 || at(2) == 0xaf))
        return 3;
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;
    return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
    while (!s.empty()) {
        std::size_t n = space_length(s, 0);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    for (;;) {
        std::size_t cut = 0;
        // The start of the last character is unknown, so suffixes of one to three bytes are tried,
        // and the match must fill the suffix exactly. For a text ending in E3 80 80, n = 1 and 2
        // start at a continuation byte and give 0, and n = 3 gives 3.
        for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
            if (space_length(s, s.size() - n) == n) cut = n;
        if (cut == 0) break;
        s.remove_suffix(cut);
    }
    return s;
}

std::string to_utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) {
            // One U+FFFD for each bad byte: a lone E2 82 at the end becomes two of them, six
            // bytes, so out may outgrow the reserved size.
            out.append("\xef\xbf\xbd");
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace util
