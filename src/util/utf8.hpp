// UTF-8 helpers: validation, cutting a text after a number of code points, trimming white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);
// The length of the well-formed sequence that starts at s[i] (i < s.size()), or 0 when none does.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
// The offset of the first byte that does not start a well-formed sequence; npos when valid.
std::size_t utf8_error_offset(std::string_view s);
// The prefix holding the first max_code_points code points (the whole text when shorter).
// Invalid bytes count as one code point each.
std::string_view utf8_prefix(std::string_view s, std::size_t max_code_points);
// The text without leading and trailing Unicode White_Space code points (ASCII blanks and
// controls 9-13, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_white_space(std::string_view s);
// The bytes as UTF-8 text, each byte that does not start a well-formed sequence as U+FFFD.
std::string to_utf8_lossy(std::string_view s);

}  // namespace util
