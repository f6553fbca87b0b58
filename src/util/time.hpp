// Wall-clock helpers.
#pragma once

#include <cstdint>

namespace util {

// Milliseconds since 1970-01-01 00:00 UTC; 0 when the clock is earlier.
std::uint64_t unix_millis();

}  // namespace util
