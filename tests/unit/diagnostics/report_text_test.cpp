// The plain-text diagnostics report, byte for byte.
#include "config/settings.hpp"
#include "diagnostics/report_text.hpp"

#include <gtest/gtest.h>

using namespace diagnostics;
using nlohmann::json;

namespace {

// Compares the plain-text report with literal text, first whole and then in parts, and runs
// check_line alone on odd check objects. The header comes from the settings, and each result adds
// one line with its name, status and duration.
TEST(ReportText, ByteForByte) {
    config::Settings s;
    // The message and code fields are there to show that the text leaves them out.
    const std::vector<json> results = {
        json::parse(R"({"name":"backend","status":"ok","duration_ms":12,"message":"","code":"x"})"),
        json::parse(R"({"name":"ipc","status":"error","duration_ms":0,"message":"m"})"),
    };
    EXPECT_EQ(format_report_text(s, results),
              "Tessivane Diagnostics Report\n"
              "============================\n"
              "App version: 0.4.53\n"
              "Language: zh-CN\n"
              "Theme: auto\n"
              "Provider: none\n"
              "\n"
              "Diagnostics results:\n"
              "- backend: ok (12 ms)\n"
              "- ipc: error (0 ms)\n");
    // The line of = signs is as long as the title.
    EXPECT_EQ(std::string("Tessivane Diagnostics Report").size(), 28u);
}

TEST(ReportText, SettingsValuesAndAnEmptyList) {
    config::Settings s;
    s.language = "en";
    s.provider = "openai";
    // The theme is read from the extra values, while language and provider are fields of their
    // own.
    s.extra["theme"] = "dark";
    const std::string text = format_report_text(s, {});
    EXPECT_NE(text.find("\nLanguage: en\nTheme: dark\nProvider: openai\n"), std::string::npos) << text;
    // With no results the text ends right after the heading's line break.
    EXPECT_TRUE(text.ends_with("\n\nDiagnostics results:\n")) << text;
}

TEST(ReportText, BadObjectsGiveEmptyTextAndZero) {
    // A missing or non-string name or status becomes empty text, which leaves two spaces before
    // the bracket. A duration has to be a non-negative JSON integer: 1.5, -4 and "7" give 0, and
    // so does 1e3, which JSON parsing stores as floating point. The largest unsigned 64-bit value
    // is printed in full.
    const std::pair<json, std::string> rows[] = {
        {json::parse(R"({"duration_ms":1.5})"), "- :  (0 ms)"},
        {json::parse(R"({"duration_ms":-4})"), "- :  (0 ms)"},
        {json::parse(R"({"name":3,"status":null,"duration_ms":"7"})"), "- :  (0 ms)"},
        {json::parse(R"({"name":"audio","status":"warn","duration_ms":1e3})"), "- audio: warn (0 ms)"},
        {json::array(), "- :  (0 ms)"},
        {json::parse(R"({"name":"n","status":"s","duration_ms":18446744073709551615})"),
         "- n: s (18446744073709551615 ms)"},
    };
    for (const auto& [object, line] : rows) EXPECT_EQ(check_line(object), line) << object.dump();
}

}  // namespace
