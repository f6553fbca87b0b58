// The manifest reader's acceptance table, the cache file byte for byte (and whole after a rewrite
// on a full disk), and the model id rule.
#include "models/manifest.hpp"
#include "models/model_id.hpp"

#include "support/app_env.hpp"
#include "support/small_volume.hpp"
#include "support/zip_fixture.hpp"

#include <gtest/gtest.h>

namespace {

// Runs manifest text through the parser, the struct and the cache file, and compares what comes
// out at each stage. The acceptance table covers parsing, looking for the prefix and a fragment of
// the error when a text is refused. The cache tests write a manifest into a temporary folder,
// compare the bytes on disk and read them back, also after damage and after a rewrite on a full
// volume. Model ids and the built-in download list are checked on their own, without files.
TEST(ModelId, Rule) {
    for (const char* id : {"faster-whisper-tiny", "7", "Ab_c-D"}) EXPECT_TRUE(models::is_valid_model_id(id)) << id;
    // The dot is refused along with the separators, so an accepted id can never be `..` or contain
    // a path. The sixth entry holds a UTF-8 letter, which fails although it is a letter.
    for (const char* id : {"", "a.b", "a b", "a/b", "a\\b", "mod\xc3\xa9le", "../x", "a:b"})
        EXPECT_FALSE(models::is_valid_model_id(id)) << id;
}

TEST(Manifest, AcceptanceTable) {
    struct Case {
        const char* text;
        const char* fault;  // a part of the error; nullptr when the text is accepted
    };
    // Numbers are judged by how they are written as well as by value: 1e3 is a whole 1000 and
    // still refused for `size_bytes`. 4294967296 is 2^32, one past the largest unsigned 32-bit
    // value. Positions count from one, so in `{} x` the stray letter is at column 4. Unknown
    // fields are accepted at either level, but a known field given twice is an error.
    const Case cases[] = {
        {"{}", nullptr},
        {"\xEF\xBB\xBF{\"models\": [{\"id\": \"a\"}]}", nullptr},  // a byte-order mark, as Windows editors write
        {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "byte-order mark"},  // only one
        {" {\"base_url\": null, \"models\": []} \n", nullptr},
        {R"({"schema_version": 7, "models": [{"id": "a", "x": {"deep": [1, {"y": null}]}}], "other": [true]})", nullptr},
        {R"({"models": null})", "expected a sequence"},
        {R"({"models": [{}]})", "missing field `id`"},
        {R"({"models": [{"id": null}]})", "models[0].id"},
        {R"({"models": [{"id": "a", "size_bytes": -1}]})", "size_bytes"},
        {R"({"models": [{"id": "a", "size_bytes": 1.5}]})", "size_bytes"},
        {R"({"models": [{"id": "a", "size_bytes": "12"}]})", "size_bytes"},
        {R"({"models": [{"id": "a", "size_bytes": 1e3}]})", "size_bytes"},
        {R"({"schema_version": 4294967296})", "schema_version"},
        {R"({"models": [{"id": "a", "id": "b"}]})", "duplicate field `id`"},
        {R"({"models": [], "models": []})", "duplicate field `models`"},
        {"{} x", "line 1, column 4"},
        {"", "line 1, column 1"},
        {"[]", "expected struct Manifest"},
        {R"({"models": [3]})", "expected struct ManifestModel"},
    };
    for (const auto& c : cases) {
        auto m = models::parse_manifest(c.text);
        if (!c.fault) {
            EXPECT_TRUE(m.ok()) << c.text << ": " << (m ? "" : m.error());
            continue;
        }
        // A fatal check, because the lines after it read `error()`, which needs a failed result.
        ASSERT_FALSE(m.ok()) << c.text;
        // `rfind` with position 0 can match at the very start alone, so this is a starts-with
        // test.
        EXPECT_EQ(m.error().rfind("模型清单解析失败: ", 0), 0u) << m.error();
        EXPECT_NE(m.error().find(c.fault), std::string::npos) << c.text << " -> " << m.error();
    }
    auto empty = models::parse_manifest("{}");
    EXPECT_FALSE(empty->schema_version);
    EXPECT_FALSE(empty->base_url);
    EXPECT_TRUE(empty->models.empty());
    // The number is 2^64 - 1, the largest unsigned 64-bit value. A parser that went through a
    // signed integer or a double would not return it exactly.
    auto full = models::parse_manifest(R"({"models": [{"id": "a", "size_bytes": 18446744073709551615}]})");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->models[0].size_bytes, 18446744073709551615ull);
}

TEST(Manifest, DownloadBase) {
    // A string passed in comes back unchanged, even when it is empty or ends in a slash; the
    // built-in address belongs to the call without an argument.
    EXPECT_EQ(models::default_download_base(std::string()), "");
    EXPECT_EQ(models::default_download_base(std::string("http://h/x/")), "http://h/x/");
    EXPECT_EQ(models::default_download_base(), "https://api.tessivane.invalid/downloads/models");
    auto builtin = models::static_model_list();
    ASSERT_EQ(builtin.models.size(), 3u);
    EXPECT_EQ(builtin.models[2].id, "silero-vad");
    EXPECT_EQ(builtin.models[2].archive, "silero-vad.zip");
    EXPECT_FALSE(builtin.models[0].sha256);
}

TEST(Manifest, CacheFileByteForByte) {
    support::TempAppData appdata;
    auto dir = appdata.app_dir() / "models";
    std::filesystem::create_directories(dir);
    // The unknown `extra` and `x` are accepted here and are absent from the expected file: the
    // cache is written from the struct, not from the original text.
    auto m = models::parse_manifest(
        R"({"models": [{"id": "m", "size_bytes": 12, "description_zh": "中文 \"引号\"", "extra": {"a": 1}}], "x": 1})");
    ASSERT_TRUE(m.ok());
    models::write_manifest_cache(dir, *m);
    // Unset fields are written as null rather than left out, Chinese text stays as UTF-8 with just
    // its quotes escaped, and no newline follows the last brace.
    EXPECT_EQ(test::read_bytes(dir / ".manifest-cache.json"),
              "{\n"
              "  \"schema_version\": null,\n"
              "  \"base_url\": null,\n"
              "  \"models\": [\n"
              "    {\n"
              "      \"id\": \"m\",\n"
              "      \"version\": null,\n"
              "      \"archive\": null,\n"
              "      \"size_bytes\": 12,\n"
              "      \"sha256\": null,\n"
              "      \"description_zh\": \"中文 \\\"引号\\\"\",\n"
              "      \"description_en\": null\n"
              "    }\n"
              "  ]\n"
              "}");
    auto back = models::read_manifest_cache(dir);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->models[0].description_zh, "中文 \"引号\"");

    // The shorter text must replace the earlier one completely, with no tail left over, and an
    // empty list stays on one line.
    models::write_manifest_cache(dir, models::Manifest{});
    EXPECT_EQ(test::read_bytes(dir / ".manifest-cache.json"),
              "{\n  \"schema_version\": null,\n  \"base_url\": null,\n  \"models\": []\n}");

    // An empty file, a cut-off one, a byte that is not UTF-8 and a wrong top-level type all read
    // as no cache at all.
    for (const char* bad : {"", "{\"models\": [", "\xff{}", "[1]"}) {
        test::write_bytes(dir / ".manifest-cache.json", bad);
        EXPECT_FALSE(models::read_manifest_cache(dir)) << bad;
    }
    // The folder is not created for the cache.
    std::filesystem::remove_all(dir);
    models::write_manifest_cache(dir, *m);
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// A rewrite that the disk cannot hold leaves the earlier cache whole and readable.
TEST(Manifest, CacheRewriteOnAFullDiskKeepsTheEarlierCache) {
    support::TempAppData appdata;
    test::SmallVolume volume(appdata.app_dir() / "models", 64 * 1024);
    // Where the small volume cannot be had the test is skipped, since nothing else here can make
    // the disk run full.
    SKIP_WITHOUT_VOLUME(volume);
    models::Manifest small;
    // Values go by position, in the order the cache file lists its keys: 12 is `size_bytes`, and
    // the empty braces leave the other fields unset.
    small.models.push_back({"kept", {}, {}, 12, {}, {}, {}});
    models::write_manifest_cache(volume.dir(), small);
    const std::string before = test::read_bytes(volume.dir() / ".manifest-cache.json");
    volume.fill();

    models::Manifest big;
    for (int i = 0; i < 100; ++i) big.models.push_back({"model-" + std::to_string(i), "1.0", {}, 1, {}, {}, {}});
    // The new text has to exceed two 4096-byte blocks, so that it cannot fit into the space the
    // small cache already occupies and the write really runs out of room.
    ASSERT_GT(models::manifest_to_text(big)->size(), 2 * 4096u);
    models::write_manifest_cache(volume.dir(), big);

    const std::string after = test::read_bytes(volume.dir() / ".manifest-cache.json");
    // Compared as a bool so that a failure prints a size and not two whole files.
    EXPECT_TRUE(after == before) << after.size() << " bytes after the rewrite";
    auto cached = models::read_manifest_cache(volume.dir());
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->models.at(0).id, "kept");
    volume.drain();
    for (const auto& e : std::filesystem::directory_iterator(volume.dir()))
        EXPECT_EQ(e.path().filename(), ".manifest-cache.json");  // no temporary file left
}

}  // namespace
