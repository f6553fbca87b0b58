// printf-style formatting for the audio log lines.
#pragma once

#include <string>

namespace audio {

std::string strf(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline const char* yes_no(bool b) { return b ? "true" : "false"; }

}  // namespace audio
