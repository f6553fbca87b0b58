// Base64url encoder and strict decoder.
#include "util/base64url.hpp"

namespace util {
namespace {
// Converts bytes to unpadded base64url text and back, three bytes to four characters through one
// table and its inverse, value_of. The decoder refuses whatever the encoder could not have
// written, so each byte string has exactly one accepted text.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}
}  // namespace

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    // The exact length without padding: 1, 2 and 3 bytes give 2, 3 and 4 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    // Unsigned, so that a byte above 127 does not spread its sign over the other bits of n.
    auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned n = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    size_t rest = bytes.size() - i;
    // The byte's last two bits are filled up with four zeros: "M" (0x4D) gives 19 and 16, "TQ".
    if (rest == 1) {
        unsigned n = b(i) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
    } else if (rest == 2) {
        unsigned n = (b(i) << 16) | (b(i + 1) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
    }
    return out;
}

Result<std::string> base64url_decode(std::string_view text) {
    // A single leftover character carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return err("invalid base64url length");
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = value_of(c);
        if (v < 0) return err("invalid base64url character");
        // Old bits fall off the top of acc harmlessly, as at most 12 are still in use.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // "TQ" leaves four zero bits and passes; "TR" would decode to the same byte but leaves 0001
    // and is refused.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return err("invalid base64url padding bits");
    return out;
}

}  // namespace util
