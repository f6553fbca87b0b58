// Bytes as lower-case hexadecimal text (digests as the program stores and compares them).
#pragma once

#include <cstddef>
#include <string>

namespace util {

inline std::string hex_lower(const unsigned char* bytes, std::size_t size) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += HEX[bytes[i] >> 4];
        out += HEX[bytes[i] & 15];
    }
    return out;
}

}  // namespace util
