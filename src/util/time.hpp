// Wall-clock helpers.
#pragma once

#include <cstdint>
#include <string>

namespace util {

// Milliseconds since 1970-01-01 00:00 UTC; 0 when the clock is earlier.
std::uint64_t unix_millis();

// The current UTC time as "YYYYMMDDHHMMSS", for names of backup and staging folders.
std::string utc_stamp();

}  // namespace util
