// UTF-8 helpers, base64url and rounding with saturation.
#include "util/base64url.hpp"
#include "util/log_text.hpp"
#include "util/numeric.hpp"
#include "util/utf8.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(Utf8, Validation) {
    EXPECT_TRUE(util::is_valid_utf8("aé中\xF0\x9F\x98\x80"));
    // In order: a byte that cannot occur, overlong forms of two and three bytes, a surrogate, a
    // code point above U+10FFFF, and a sequence cut short.
    const char* bad[] = {"\xff", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8"};
    for (const char* b : bad) EXPECT_FALSE(util::is_valid_utf8(b)) << b;
    EXPECT_EQ(util::utf8_error_offset("ab\xff"), 2u);
}

TEST(Utf8, PrefixCountsCodePoints) {
    // Three code points of 1, 3 and 4 bytes: the limit of 3 yields 8 bytes, and no character is
    // split.
    EXPECT_EQ(util::utf8_prefix("a中\xF0\x9F\x98\x80z", 3), "a中\xF0\x9F\x98\x80");
    EXPECT_EQ(util::utf8_prefix("abc", 10), "abc");
    EXPECT_EQ(util::utf8_prefix("abc", 0), "");
}

TEST(Base64url, RoundTripAndStrictDecode) {
    const char* samples[] = {"", "f", "fo", "foo", "foob", "\xff\xfe\xfd"};
    for (const char* s : samples) EXPECT_EQ(*util::base64url_decode(util::base64url_encode(s)), s);
    // The bits group into 62, 63 and 60, which gives the two characters where this alphabet
    // differs from plain base64, and no padding follows.
    EXPECT_EQ(util::base64url_encode("\xfb\xff"), "-_8");
    EXPECT_FALSE(util::base64url_decode("Zm9v=").ok());
    // One character holds 6 bits, too few for a byte.
    EXPECT_FALSE(util::base64url_decode("Z").ok());
    EXPECT_FALSE(util::base64url_decode("Zh").ok());  // stray low bits
}

TEST(Numeric, RoundHalfAwayAndSaturate) {
    struct Case {
        double v;
        std::int32_t out;
    };
    // Halves go away from zero, so 2.5 gives 3 and not the even 2. Values out of range stop at the
    // nearest limit, and NaN becomes 0.
    const Case cases[] = {{0.5, 1},  {-0.5, -1}, {1.49, 1},   {2.5, 3},
                          {-2.5, -3}, {1e20, INT32_MAX}, {-1e20, INT32_MIN},
                          {std::numeric_limits<double>::infinity(), INT32_MAX}, {std::nan(""), 0}};
    for (const auto& c : cases) EXPECT_EQ(util::round_saturate<std::int32_t>(c.v), c.out) << c.v;
    EXPECT_EQ(util::round_saturate<std::uint8_t>(-3.0), 0);
}

}  // namespace

namespace {

TEST(LogSafe, EscapesAndCuts) {
    struct Row {
        // A std::string, because one row contains a NUL byte that would end a C string.
        std::string in;
        std::size_t max;
        std::string out;
    };
    // Backslashes are doubled so that an escape cannot be confused with the same characters in the
    // input. The limit counts bytes without the ellipsis: with 4, "ab" fits, but the next
    // character needs three more bytes and is left out whole.
    const Row rows[] = {
        {"plain 文字", 1024, "plain 文字"},
        {"a\r\nfake [IPC] INFO", 1024, "a\\r\\nfake [IPC] INFO"},
        {"\x1b[31mred\x07", 1024, "\\x1b[31mred\\x07"},
        {"back\\slash\ttab", 1024, "back\\\\slash\\ttab"},
        {std::string("nul\0x", 5), 1024, "nul\\x00x"},
        {"bad \xff\xfe utf8", 1024, "bad \\xff\\xfe utf8"},
        {"c1 \xc2\x9b", 1024, "c1 \\x9b"},
        {"abcdef", 4, "abcd…"},
        {"ab文字", 4, "ab…"},  // never cuts inside a character
    };
    for (const auto& r : rows) EXPECT_EQ(util::log_safe(r.in, r.max), r.out) << r.in;
}

}  // namespace
