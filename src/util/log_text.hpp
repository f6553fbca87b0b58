// Outside text made safe for one log record: control characters (CR, LF, ESC, ...) and invalid
// UTF-8 written escaped, and the whole cut at a byte limit on a character boundary.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

inline constexpr std::size_t LOG_VALUE_MAX = 1024;

// "\r", "\n", "\t", "\\" for a backslash, "\xNN" for other control bytes and invalid bytes;
// a value longer than max bytes once escaped ends in "…" after the cut.
std::string log_safe(std::string_view text, std::size_t max = LOG_VALUE_MAX);

}  // namespace util
