// Escaping and cutting of outside text for the log.
#include "util/log_text.hpp"

#include "util/utf8.hpp"

namespace util {
// Turns text into one printable piece after another and appends each until the input ends or the
// next one would pass max. Backslashes are doubled, so an escape written here differs from the
// same characters in the input. A valid UTF-8 sequence is taken whole, an invalid byte alone.
std::string log_safe(std::string_view text, std::size_t max) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() < max ? text.size() : max);
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::string piece;
        std::size_t step = 1;
        if (c == '\r') piece = "\\r";
        else if (c == '\n') piece = "\\n";
        else if (c == '\t') piece = "\\t";
        else if (c == '\\') piece = "\\\\";
        else if (c < 0x20 || c == 0x7F) piece = {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
        else if (c < 0x80) piece = std::string(1, static_cast<char>(c));
        else if (std::size_t n = utf8_sequence_length(text, i); n > 0) {
            // C1 controls (U+0080..U+009F) also steer terminals.
            if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)
                piece = {'\\', 'x', HEX[static_cast<unsigned char>(text[i + 1]) >> 4],
                         HEX[static_cast<unsigned char>(text[i + 1]) & 15]};
            else
                piece = std::string(text.substr(i, n));
            step = n;
        } else {
            piece = {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
        }
        // Pieces go in whole or not at all, so no escape or character is split. The mark comes on
        // top of max: with max 4, "ab", a newline and "c" give ab\n and then the mark.
        if (out.size() + piece.size() > max) {
            out += "…";
            return out;
        }
        out += piece;
        i += step;
    }
    return out;
}

}  // namespace util
