// save_settings: retention validation, the translation and recognition merges, passthrough
// sections, and fixed keys that never become free sections.
#include "config/commands.hpp"
#include "config/store.hpp"
#include "support/config_sandbox.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// Saves partial settings as JSON patches and checks what reaches the file, since each kind of key
// follows its own merge rule. A test may first seed a section through store_extra, then calls
// save_settings and parses the file again, so the assertions see stored state and not a cached
// copy. Steps within a test build on each other: what one save leaves behind is the starting point
// of the next, so reordering them changes the expected values. The log serves as a second witness
// for which keys were passed through, skipped or saved.
class Patch : public ::testing::Test {
protected:
    test::ConfigSandbox box;
    std::filesystem::path file() const { return box.app_dir() / "config" / "settings.json"; }
    // Dereferences the parse result unchecked, so the file must already exist and parse.
    config::Settings on_disk() const { return *config::parse_settings(box.read(file())); }
    void store_extra(const std::string& key, json value) {
        auto s = config::load_settings();
        s.extra[key] = std::move(value);
        // The lock is taken after the load and held across the write, until the helper returns.
        auto g = config::lock_settings();
        // A failed ASSERT here leaves just this helper; the calling test runs on.
        ASSERT_TRUE(config::write_settings_file(s).ok());
    }
    // Returns a copy, because the settings it is read from are a temporary. A missing section
    // makes at() throw, which fails the test.
    json extra(const std::string& key) const { return on_disk().extra.at(key); }
};

TEST_F(Patch, RetentionValidation) {
    struct Case {
        json value;
        bool ok;
        std::uint32_t stored;
    };
    // The limits are those of an unsigned 32-bit number: 4294967295 is stored, one more is
    // refused. The JSON type counts as well as the value, so 30.0 is refused although it is whole.
    // `stored` is not looked at for refused values.
    const Case cases[] = {
        {30, true, 30},
        {0, true, 0},
        {4294967295ull, true, 4294967295u},
        {4294967296ull, false, 0},
        {-1, false, 0},
        {30.5, false, 0},
        {30.0, false, 0},
        {"30", false, 0},
        {nullptr, false, 0},
    };
    for (const auto& c : cases) {
        // Put back for each case, as an accepted one leaves "after" behind.
        store_extra("theme", "before");
        std::string before = box.read(file());
        auto r = config::save_settings({{"history_retention_days", c.value}, {"theme", "after"}});
        EXPECT_EQ(r.ok(), c.ok) << c.value.dump();
        if (c.ok) {
            EXPECT_EQ(on_disk().history_retention_days, c.stored);
        } else {
            EXPECT_EQ(r.error(), "history_retention_days 必须是正整数");
            // The theme in the same patch was valid, yet the file is unchanged to the byte: a
            // refused value rejects the whole patch.
            EXPECT_EQ(box.read(file()), before) << c.value.dump();
        }
    }
}

TEST_F(Patch, TranslationRules) {
    store_extra("translation", {{"provider", "openai"}, {"target_language", "ja"},
                                {"openai", {{"api_key", "k"}, {"model", "old"}}}, {"other", 1}});
    ASSERT_TRUE(config::save_settings({{"translation", {{"target_language", "en"}}}}).ok());
    // A patch that names no provider resets it to "none" instead of keeping the stored "openai",
    // while unrelated keys such as "other" survive.
    EXPECT_EQ(extra("translation")["provider"], "none");
    EXPECT_EQ(extra("translation")["other"], 1);

    ASSERT_TRUE(config::save_settings({{"translation", {{"provider", "openai"}}}}).ok());
    // A missing target language likewise falls back to the default; neither the seeded "ja" nor
    // the "en" just saved is kept.
    EXPECT_EQ(extra("translation")["target_language"], "zh-CN");
    EXPECT_EQ(extra("translation")["openai"]["api_key"], "k");  // no object given: kept

    ASSERT_TRUE(config::save_settings(
                    {{"translation", {{"provider", "openai"}, {"target_language", "en"}, {"openai", {{"model", "m"}}}}}})
                    .ok());
    // A provider object that is given replaces the stored one, so api_key is gone, and the
    // section's target language is copied into it. The extra parentheses keep the macro from
    // splitting the argument at the commas inside the braces.
    EXPECT_EQ(extra("translation")["openai"], (json{{"model", "m"}, {"target_language", "en"}}));

    // A value that is no object is accepted and has the effect of an empty patch: both fields
    // return to their defaults.
    ASSERT_TRUE(config::save_settings({{"translation", 5}}).ok());
    EXPECT_EQ(extra("translation")["provider"], "none");
    EXPECT_EQ(extra("translation")["target_language"], "zh-CN");
}

TEST_F(Patch, FlatTranslationFormAlsoWritesPassthroughSections) {
    ASSERT_TRUE(config::save_settings(
                    {{"provider", "ollama"}, {"target_language", "ja"}, {"ollama", {{"url", "http://x"}}}})
                    .ok());
    auto s = on_disk();
    EXPECT_EQ(s.extra.at("translation")["provider"], "ollama");
    // The translation copy of the provider object gains the target language; the top-level copy
    // checked below stays as it was sent.
    EXPECT_EQ(s.extra.at("translation")["ollama"], (json{{"target_language", "ja"}, {"url", "http://x"}}));
    EXPECT_EQ(s.extra.at("target_language"), "ja");
    EXPECT_EQ(s.extra.at("ollama"), (json{{"url", "http://x"}}));
    // The top-level "provider" picks the translation provider here and leaves the fixed settings
    // field of that name alone.
    EXPECT_EQ(s.provider, "none");
    std::string log = box.log_text();
    auto first = log.find("save_settings passthrough key: ollama");
    auto second = log.find("save_settings passthrough key: target_language");
    ASSERT_NE(first, std::string::npos);
    // Keys are handled in the sorted order of the JSON object, not as written in the patch, where
    // target_language comes first.
    EXPECT_LT(first, second);
}

TEST_F(Patch, RecognitionRules) {
    store_extra("asr", {{"provider", "tessivane_gateway"},
                        {"tessivane_gateway", {{"session_token", "s"}, {"region", "eu"}}},
                        {"azure", {{"key", "old"}}}});
    ASSERT_TRUE(config::save_settings(
                    {{"asr", {{"provider", "tessivane_gateway"}, {"tessivane_gateway", {{"region", "auto"}}}}}})
                    .ok());
    // The stored session token survives a patch that omits it, while region changes from "eu" to
    // "auto".
    EXPECT_EQ(extra("asr")["tessivane_gateway"], (json{{"region", "auto"}, {"session_token", "s"}}));

    ASSERT_TRUE(config::save_settings({{"asr", {{"provider", "azure_streaming"},
                                                {"azure", {{"key", "new"}}},
                                                {"azure_streaming", {{"x", 1}}},
                                                {"mistral", {{"y", 1}}}}}})
                    .ok());
    auto asr = extra("asr");
    // With provider "azure_streaming" the credentials are stored under "azure"; the section
    // carrying the provider's own name is dropped, as is that of the unselected "mistral".
    EXPECT_EQ(asr["azure"], (json{{"key", "new"}}));
    EXPECT_FALSE(asr.contains("azure_streaming"));
    EXPECT_FALSE(asr.contains("mistral"));
    // Switching to another provider does not discard the gateway's session token.
    EXPECT_EQ(asr["tessivane_gateway"]["session_token"], "s");

    ASSERT_TRUE(config::save_settings({{"asr", {{"language", "en"}, {"vad", {{"low_latency", true}}}}}}).ok());
    asr = extra("asr");
    // Unlike translation, recognition keeps the stored provider when the patch names none.
    EXPECT_EQ(asr["provider"], "azure_streaming");
    EXPECT_EQ(asr["language"], "en");
    EXPECT_EQ(asr["vad"], (json{{"low_latency", true}}));

    ASSERT_TRUE(config::save_settings({{"asr", {{"provider", "faster_whisper"}, {"model", "base"}}}}).ok());
    EXPECT_EQ(extra("asr")["model"], "base");
}

TEST_F(Patch, RecognitionWithoutStoredProviderTakesFasterWhisper) {
    ASSERT_TRUE(config::save_settings({{"asr", {{"language", "en"}}}}).ok());
    EXPECT_EQ(extra("asr"), (json{{"language", "en"}, {"provider", "faster_whisper"}}));
}

TEST_F(Patch, PassthroughLanguageExtraAndEmpty) {
    ASSERT_TRUE(config::save_settings({{"theme", "dark"}, {"language", "en"}}).ok());
    EXPECT_EQ(extra("theme"), "dark");
    EXPECT_EQ(on_disk().language, "en");
    EXPECT_NE(box.log_text().find("save_settings passthrough key: theme"), std::string::npos);

    // A language of the wrong type is ignored without failing the save.
    ASSERT_TRUE(config::save_settings({{"language", 5}}).ok());
    EXPECT_EQ(on_disk().language, "en");

    std::string before = box.read(file());
    auto saves = [&] {
        std::string log = box.log_text();
        size_t n = 0;
        for (size_t p = log.find("save ok"); p != std::string::npos; p = log.find("save ok", p + 1)) ++n;
        return n;
    };
    size_t n = saves();
    ASSERT_TRUE(config::save_settings({{"extra", {{"theme", "light"}}}}).ok());
    ASSERT_TRUE(config::save_settings(json::object()).ok());
    // Both saves run to the end and log it, even though neither changes the file: a patch's
    // "extra" key is not unpacked into sections, and an empty patch is valid.
    EXPECT_EQ(saves(), n + 2);
    EXPECT_EQ(box.read(file()), before);
}

TEST_F(Patch, FixedKeysAreNeverStoredAsFreeSections) {
    ASSERT_TRUE(config::save_settings({{"overlay", false}, {"audio", {{"x", 1}}}, {"onboarding_step", 3}}).ok());
    auto text = box.read(file());
    auto s = config::parse_settings(text);
    ASSERT_TRUE(s.ok()) << s.error();
    // The patch asked for false; the fixed key was skipped, not applied, so the value stays true.
    EXPECT_TRUE(s->overlay);
    EXPECT_EQ(s->onboarding_step, std::nullopt);
    EXPECT_NE(box.log_text().find("save_settings skipped fixed key: overlay"), std::string::npos);
    config::load_settings();
    EXPECT_EQ(box.read(file()), text);  // no quarantine, nothing reset
}

}  // namespace
