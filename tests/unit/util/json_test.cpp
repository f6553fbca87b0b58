// The strict JSON reader and the writers.
#include "util/json_read.hpp"
#include "util/json_write.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

namespace uj = util::json;

// Duplicates are listed in the order the reader meets them: c inside b, d inside the list, then a
// at the top.
TEST(StrictReader, ReportsRepeatedKeysWithTheirParentAndKeepsTheLaterValue) {
    auto r = uj::parse_strict(R"({"a":1,"b":{"c":1,"c":2},"l":[{"d":0,"d":1}],"a":3})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->value["a"], 3);
    EXPECT_EQ(r->value["b"]["c"], 2);
    ASSERT_EQ(r->duplicates.size(), 3u);
    EXPECT_EQ(r->duplicates[0].parent, (std::vector<std::string>{"b"}));
    EXPECT_EQ(r->duplicates[0].key, "c");
    // An array element appears in the path by its index, written as a string.
    EXPECT_EQ(r->duplicates[1].parent, (std::vector<std::string>{"l", "0"}));
    EXPECT_TRUE(r->duplicates[2].parent.empty());
    // With the second option set, a repeated key fails the parse instead of being listed.
    EXPECT_FALSE(uj::parse_strict(R"({"a":1,"a":2})", {128, true}).ok());
}

TEST(StrictReader, RejectsWhatIsNotOneStrictValue) {
    // In order: a byte order mark, two values, a trailing comma, a comment, single quotes, a
    // number too large for a double, half a surrogate pair, an overlong UTF-8 form, and no value
    // at all.
    const char* bad[] = {"\xEF\xBB\xBF{}", "{} {}", "{\"a\":1,}", "// c\n{}", "{'a':1}", "1e400", "\"\\ud800\"",
                         "\"\xC0\xAF\"", ""};
    for (const char* t : bad) EXPECT_FALSE(uj::parse_strict(t).ok()) << t;
    EXPECT_TRUE(uj::parse_strict(" \r\n\t[1] \n").ok());
}

// The limit is exclusive: a limit of 4 admits three levels and refuses the fourth, and the default
// admits 127.
TEST(StrictReader, DepthLimit) {
    auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_TRUE(uj::parse_strict(nest(127)).ok());
    EXPECT_FALSE(uj::parse_strict(nest(128)).ok());
    EXPECT_TRUE(uj::parse_strict(nest(3), {4, false}).ok());
    EXPECT_FALSE(uj::parse_strict(nest(4), {4, false}).ok());
}

TEST(StrictReader, NestingDepthAsTheReaderCountsIt) {
    auto depth = [](const char* t) { return uj::nesting_depth(nlohmann::json::parse(t)); };
    EXPECT_EQ(depth("1"), 0u);
    EXPECT_EQ(depth("{}"), 1u);
    EXPECT_EQ(depth("[[1]]"), 2u);
    // The deepest branch counts: object, array, object, empty array make 4, while the branch
    // through d reaches only 2.
    EXPECT_EQ(depth(R"({"a":1,"b":[{"c":[]}],"d":{}})"), 4u);
    // Has to agree with the default limit tested above, so that a writer can tell beforehand
    // whether its output can be read back.
    EXPECT_EQ(uj::max_readable_depth(), 127u);
}

// Conversion never rounds, wraps or changes type: 1.0 is refused although it is whole, and each
// range is tried at its edge and one beyond.
TEST(StrictReader, ExactIntegers) {
    // Takes the value unchecked, so the texts passed here must be valid JSON.
    auto v = [](const char* t) { return uj::parse_strict(t)->value; };
    EXPECT_EQ(*uj::get_int<std::uint8_t>(v("255")), 255);
    EXPECT_FALSE(uj::get_int<std::uint8_t>(v("256")).ok());
    EXPECT_FALSE(uj::get_int<std::uint32_t>(v("-1")).ok());
    EXPECT_FALSE(uj::get_int<std::uint32_t>(v("1.0")).ok());
    EXPECT_FALSE(uj::get_int<std::uint32_t>(v("\"1\"")).ok());
    EXPECT_FALSE(uj::get_int<std::uint32_t>(v("true")).ok());
    EXPECT_EQ(*uj::get_int<std::int32_t>(v("-2147483648")), INT32_MIN);
    EXPECT_FALSE(uj::get_int<std::int32_t>(v("-2147483649")).ok());
    EXPECT_EQ(*uj::get_int<std::uint64_t>(v("18446744073709551615")), UINT64_MAX);
    EXPECT_FALSE(uj::get_int<std::uint64_t>(v("18446744073709551616")).ok());
    EXPECT_FALSE(uj::get_bool(v("1")).ok());
}

TEST(Writers, PrettyAndCompactForms) {
    // Keys keep their insertion order in an ordered_json, so z stays first; the plain json further
    // down sorts them.
    nlohmann::ordered_json o = {{"z", 1}, {"a", nlohmann::ordered_json::array()}, {"m", nlohmann::ordered_json::object()},
                                {"l", {1, "x"}}, {"s", "q\"\\\n\x01/é"}};
    EXPECT_EQ(*uj::write_pretty(o),
              "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": {},\n  \"l\": [\n    1,\n    \"x\"\n  ],\n"
              "  \"s\": \"q\\\"\\\\\\n\\u0001/é\"\n}");
    EXPECT_EQ(*uj::write_compact(o), R"({"z":1,"a":[],"m":{},"l":[1,"x"],"s":"q\"\\\n\u0001/é"})");
    nlohmann::json sorted = {{"z", 1}, {"a", 2}};
    EXPECT_EQ(*uj::write_compact(sorted), R"({"a":2,"z":1})");
    // Invalid UTF-8 in a string makes the writer return an error rather than replace the byte.
    EXPECT_FALSE(uj::write_compact(nlohmann::json("\xff")).ok());
}

TEST(Writers, AnyDepthWithoutRecursion) {
    // 100000 arrays around an object around an array give a depth of 100002, enough to exhaust the
    // stack of a writer that recursed per level.
    const std::string deep = std::string(100000, '[') + "{\"k\":[]}" + std::string(100000, ']');
    auto v = nlohmann::json::parse(deep);
    EXPECT_EQ(uj::nesting_depth(v), 100002u);
    // Compared inside EXPECT_TRUE, so that a failure does not print two texts of 200 KB.
    EXPECT_TRUE(*uj::write_compact(v) == deep);
    auto pretty = uj::write_pretty(nlohmann::json::parse("[[1,{\"a\":[]}],2]"));
    EXPECT_EQ(*pretty, "[\n  [\n    1,\n    {\n      \"a\": []\n    }\n  ],\n  2\n]");
}

TEST(Writers, ShortestRoundTripFloats) {
    struct Case {
        double v;
        const char* text;
    };
    // Exponent form starts at 1e16 and below 0.00001. Whole numbers keep their .0 so that they
    // read back as floats, and negative zero keeps its sign.
    const Case cases[] = {
        {1.0, "1.0"},      {0.1, "0.1"},         {-2.5, "-2.5"},      {1e15, "1000000000000000.0"},
        {1e16, "1e16"},    {1.5e16, "1.5e16"},   {123456.789, "123456.789"},
        {0.00001, "0.00001"}, {0.000001, "1e-6"},   {1.25e-7, "1.25e-7"}, {0.0, "0.0"},
        {-0.0, "-0.0"},    {1e300, "1e300"},     {5e-324, "5e-324"},
    };
    for (const auto& c : cases) EXPECT_EQ(uj::format_double(c.v), c.text) << c.v;
    // JSON has no NaN.
    EXPECT_EQ(uj::format_double(std::nan("")), "null");
}

}  // namespace
