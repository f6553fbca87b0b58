// UTF-8 helpers: validation and cutting a text after a number of code points.
#pragma once

#include <cstddef>
#include <string_view>

namespace util {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);
// The offset of the first byte that does not start a well-formed sequence; npos when valid.
std::size_t utf8_error_offset(std::string_view s);
// The prefix holding the first max_code_points code points (the whole text when shorter).
// Invalid bytes count as one code point each.
std::string_view utf8_prefix(std::string_view s, std::size_t max_code_points);

}  // namespace util
