// The settings file format: the default record's exact bytes, the reading rules, the JSON reply
// forms.
#include "config/settings.hpp"

#include "util/json_write.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using config::Settings;

// The writer's output must match this text byte for byte, so key order, two-space indent, the null
// of an unset step and the lack of a newline after the last brace all count. A changed default or
// a new fixed key in Settings has to be copied here in the place where the writer puts it.
const char* kDefaultText = R"({
  "language": "zh-CN",
  "overlay": true,
  "provider": "none",
  "audio": {
    "input_device": "",
    "output_device": "",
    "capture_mode": "loopback",
    "channels": 2
  },
  "ipc": {
    "url": "ws://127.0.0.1:8765"
  },
  "subtitle_style": {
    "font_size": 24,
    "font_color": "#ffffff",
    "show_source": true,
    "show_translated": true,
    "hide_delay_ms": 2500,
    "bg_opacity": 0,
    "position_x": 0,
    "position_y": 0,
    "position_migrated": false,
    "multi_line_enabled": false,
    "multi_line_count": 3
  },
  "subtitle_window": {
    "width": 1000,
    "height": 120
  },
  "window_locked": false,
  "settings_panel": {
    "x": 0,
    "y": 0,
    "width": 0,
    "height": 0
  },
  "history_retention_days": 30,
  "onboarding_completed": false,
  "onboarding_step": null
})";

// The smallest file that parses, with one member spliced in after "ipc".
std::string minimal(const std::string& more = "", const std::string& ipc = R"({"url":"ws://127.0.0.1:9000"})") {
    // The text stops right after "ipc": so the argument must be one whole JSON value, such as {}
    // or []. The other members are the ones a file cannot leave out; several tests break one of
    // them to show the refusal.
    std::string s = R"({"language":"en","overlay":true,"provider":"none",)"
                    R"("audio":{"input_device":"","output_device":""},"ipc":)" + ipc;
    // The comma is added here, so callers pass members without a leading or trailing one. Several
    // members can go in one string, which is how the duplicate-key cases are built.
    if (!more.empty()) s += "," + more;
    return s + "}";
}

// The record's own braces count as the first level, so depth - 1 arrays are opened: nested(127)
// gives 126 arrays inside one object. The innermost array is empty. A depth below 2 would leave
// "deep" without a value and fail for the wrong reason.
std::string nested(int depth) {
    std::string open, close;
    for (int i = 0; i < depth - 1; ++i) {
        open += "[";
        close += "]";
    }
    return minimal(R"("deep":)" + open + close);
}

TEST(SettingsFormat, DefaultRecordIsWrittenByteForByteAndReadsBackEqual) {
    auto text = config::settings_to_text(Settings{});
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, kDefaultText);
    // Reading the text back shows that the parser accepts what the writer produces, including the
    // empty device names and the null step.
    auto back = config::parse_settings(*text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, Settings{});
}

TEST(SettingsFormat, MinimalFileTakesDefaultsForOptionalKeys) {
    auto s = config::parse_settings(minimal());
    ASSERT_TRUE(s.ok()) << s.error();
    // Only the language and the URL in minimal() differ from the defaults. Comparing the whole
    // record therefore checks every optional key at once, and a new field is covered as soon as
    // the record's equality includes it.
    Settings expected;
    expected.language = "en";
    expected.ipc.url = "ws://127.0.0.1:9000";
    EXPECT_EQ(*s, expected);
    // These two are missing from an "audio" section that is itself present. The values are spelled
    // out because a comparison with Settings{} would follow a changed default without failing.
    EXPECT_EQ(s->audio.capture_mode, "loopback");
    EXPECT_EQ(s->audio.channels, 2);
}

// A row says only whether the text is accepted. What value an accepted text yields is checked in
// the tests further down.
struct Case {
    const char* name;
    std::string text;
    bool parses;
};

TEST(SettingsFormat, AcceptAndRejectRules) {
    // Numbers are tried at the edges of their field: 255 passes and 300 fails for bg_opacity,
    // 4294967295 passes and 4294967296 fails for the retention days. A number written with a
    // fraction or an exponent is refused even when its value is whole, as with 2.4e1. Duplicates
    // are refused for fixed keys but accepted for unknown ones, at the top level and inside a
    // section. Null is accepted for onboarding_step and refused for a flag or a section.
    const Case cases[] = {
        {"missing ipc", R"({"language":"en","overlay":true,"provider":"none","audio":{"input_device":"","output_device":""}})", false},
        {"ipc without url", minimal("", "{}"), false},
        {"audio without output_device", R"({"language":"en","overlay":true,"provider":"none","audio":{"input_device":""},"ipc":{"url":""}})", false},
        {"not an object", "[1,2]", false},
        {"byte-order mark", "\xEF\xBB\xBF" + minimal(), false},
        {"surrounding whitespace", " \t\r\n" + minimal() + "\n \t", true},
        {"trailing content", minimal() + " x", false},
        {"nesting depth 127", nested(127), true},
        {"nesting depth 128", nested(128), false},
        {"duplicate fixed key", minimal(R"("language":"ja")"), false},
        {"duplicate key inside a section", minimal("", R"({"url":"a","url":"b"})"), false},
        {"duplicate free key, later wins", minimal(R"("theme":"a","theme":"b")"), true},
        {"duplicate unknown key inside a section", minimal("", R"({"url":"a","x":1,"x":2})"), true},
        {"font_size 24.0", minimal(R"("subtitle_style":{"font_size":24.0})"), false},
        {"font_size 2.4e1", minimal(R"("subtitle_style":{"font_size":2.4e1})"), false},
        {"font_size \"24\"", minimal(R"("subtitle_style":{"font_size":"24"})"), false},
        {"show_source 1", minimal(R"("subtitle_style":{"show_source":1})"), false},
        {"bg_opacity 255", minimal(R"("subtitle_style":{"bg_opacity":255})"), true},
        {"bg_opacity 300", minimal(R"("subtitle_style":{"bg_opacity":300})"), false},
        {"position_x -2147483648", minimal(R"("subtitle_style":{"position_x":-2147483648})"), true},
        {"position_x 2147483648", minimal(R"("subtitle_style":{"position_x":2147483648})"), false},
        {"history_retention_days 4294967295", minimal(R"("history_retention_days":4294967295)"), true},
        {"history_retention_days 4294967296", minimal(R"("history_retention_days":4294967296)"), false},
        {"history_retention_days -1", minimal(R"("history_retention_days":-1)"), false},
        {"onboarding_step 255", minimal(R"("onboarding_step":255)"), true},
        {"onboarding_step null", minimal(R"("onboarding_step":null)"), true},
        {"onboarding_step 256", minimal(R"("onboarding_step":256)"), false},
        {"null window_locked", minimal(R"("window_locked":null)"), false},
        {"null section", minimal(R"("subtitle_window":null)"), false},
        {"section as array", minimal(R"("subtitle_window":[800])"), true},
        {"section array too long", minimal(R"("subtitle_window":[1,2,3])"), false},
        {"ipc as empty array", minimal("", "[]"), false},
        {"unknown style key", minimal(R"("subtitle_style":{"glow":true})"), true},
        {"invalid string escape", minimal(R"("theme":"\ud800")"), false},
    };
    for (const auto& c : cases) {
        auto r = config::parse_settings(c.text);
        // The error text may be read only when parsing failed, hence the condition. The name tells
        // which row broke, as the loop runs on after a failure.
        EXPECT_EQ(r.ok(), c.parses) << c.name << (r.ok() ? "" : ": " + r.error());
    }
}

TEST(SettingsFormat, ChannelsRange) {
    // minimal() fixes its audio section, so this record is built by hand with "audio" last.
    // Appending a number and "}}" closes the section and then the record. The limit is that of an
    // unsigned 16-bit number.
    std::string base = R"({"language":"en","overlay":true,"provider":"none","ipc":{"url":""},"audio":{"input_device":"","output_device":"","channels":)";
    EXPECT_TRUE(config::parse_settings(base + "65535}}").ok());
    EXPECT_FALSE(config::parse_settings(base + "65536}}").ok());
}

TEST(SettingsFormat, SectionDefaultsDependOnWhereTheKeyIsMissing) {
    auto with_x = config::parse_settings(minimal(R"("settings_panel":{"x":5})"));
    ASSERT_TRUE(with_x.ok());
    // A panel section that is present but lacks its size takes 760 by 640, while a file without
    // the section gives 0 by 0. The two sets of defaults are separate and must not be merged into
    // one.
    EXPECT_EQ(with_x->settings_panel, (config::SettingsPanel{5, 0, 760, 640}));
    auto none = config::parse_settings(minimal());
    EXPECT_EQ(none->settings_panel, (config::SettingsPanel{0, 0, 0, 0}));
    auto arr = config::parse_settings(minimal(R"("subtitle_window":[800])"));
    // An array fills the fields in order, so [800] sets the width and the height keeps its default
    // of 120.
    EXPECT_EQ(arr->subtitle_window, (config::SubtitleWindow{800, 120}));
    auto later = config::parse_settings(minimal(R"("theme":"a","theme":"b")"));
    // Unknown top-level keys are kept in extra, where the last duplicate replaces the earlier one.
    EXPECT_EQ(later->extra.at("theme"), "b");
}

TEST(SettingsFormat, ParseErrorNamesPositionAndKindButNotContent) {
    // The text breaks off inside the string, so the parser has just read the secret when it fails.
    // The message reaches the log through the store, so it may give a byte position but must not
    // quote the input.
    auto r = config::parse_settings(R"({"language": "secret-api-key-xyz)");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("byte"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("secret-api-key"), std::string::npos) << r.error();
    // A misspelt literal is a different kind of error from an unfinished string, and a message
    // could quote the bad token here too.
    auto lit = config::parse_settings(R"({"language": tru3})");
    ASSERT_FALSE(lit.ok());
    EXPECT_EQ(lit.error().find("tru3"), std::string::npos) << lit.error();
}

TEST(SettingsFormat, FreeSectionsSurviveAndNestedKeysAreSorted) {
    auto s = config::parse_settings(minimal(R"("theme":"dark","asr":{"provider":"x","language":"en"},"名":"中文\u0001")"));
    ASSERT_TRUE(s.ok()) << s.error();
    auto text = config::settings_to_text(*s);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("\"asr\": {\n    \"language\": \"en\",\n    \"provider\": \"x\"\n  }"), std::string::npos) << *text;
    // Text outside ASCII is written as it is, while the control character goes out as an escape
    // again.
    EXPECT_NE(text->find("\"名\": \"中文\\u0001\""), std::string::npos);
    EXPECT_EQ(text->back(), '}');
    auto back = config::parse_settings(*text);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, *s);
}

TEST(SettingsFormat, JsonReplySortsKeysAtEveryLevel) {
    auto s = config::parse_settings(minimal(R"("asr":{"z":1,"a":2})"));
    auto j = config::settings_to_json(*s);
    ASSERT_TRUE(j.ok());
    auto text = util::json::write_compact(*j);
    ASSERT_TRUE(text.ok());
    // Here "asr" comes before "audio" although the settings file starts with "language": the reply
    // sorts the fixed keys as well. The 30 characters compared end right after the opening brace
    // of "audio".
    EXPECT_EQ(text->substr(0, 30), R"({"asr":{"a":2,"z":1},"audio":{)");
    EXPECT_NE(text->find(R"("settings_panel":{"height":0,"width":0,"x":0,"y":0})"), std::string::npos);
}

TEST(SettingsFormat, SubtitleStyleCompactInDeclarationOrder) {
    // Converted on its own, the style keeps its declaration order, unlike the same section within
    // the full reply.
    auto text = util::json::write_compact(config::subtitle_style_to_json(config::SubtitleStyle{}));
    EXPECT_EQ(*text,
              R"({"font_size":24,"font_color":"#ffffff","show_source":true,"show_translated":true,)"
              R"("hide_delay_ms":2500,"bg_opacity":0,"position_x":0,"position_y":0,)"
              R"("position_migrated":false,"multi_line_enabled":false,"multi_line_count":3})");
}

TEST(SubtitleStyleMerge, ShallowMergeThenValidate) {
    config::SubtitleStyle stored;
    // A colour other than the default shows that a key absent from the patch keeps the stored
    // value and does not fall back to #ffffff.
    stored.font_color = "#ff0000";
    // The JSON library turns a list of pairs that start with a string into an object. The unknown
    // key "glow" does not make the merge fail.
    auto r = config::merge_subtitle_style(stored, {{"font_size", 30}, {"glow", 1}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->font_size, 30u);
    EXPECT_EQ(r->font_color, "#ff0000");
    auto bad = config::merge_subtitle_style(stored, {{"font_size", "big"}});
    ASSERT_FALSE(bad.ok());
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the detail after it open.
    EXPECT_EQ(bad.error().rfind("invalid subtitle style: ", 0), 0u);
    // A patch that is no object, be it null or an array, counts as an empty one: the merge
    // succeeds and returns the stored style.
    EXPECT_EQ(*config::merge_subtitle_style(stored, nullptr), stored);
    EXPECT_EQ(*config::merge_subtitle_style(stored, nlohmann::json::array({1})), stored);
}

}  // namespace
