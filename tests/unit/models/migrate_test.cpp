// Migration of shipped models: what is copied, skipped, failed and removed, and that an
// interrupted or failed copy never counts as installed.
#include "models/migrate.hpp"

#include "support/app_env.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

// Builds a shipped-models folder and a target folder under a fresh temporary root, runs the
// migration and inspects its report, both folders and the log. The fixture fixes the paths without
// creating `source` or `target`, so each test writes just the state it needs. Repeated runs within
// one test play the part of later program starts. The application data folder is a temporary one
// too, which keeps the log checks apart from other tests.
class MigrateTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = support::make_temp_dir("tessivane-migrate");
        source = root / "shipped";
        target = root / "models";
    }
    // Runs after a fatal failure in the test body as well, so a failed test leaves no folder
    // behind.
    void TearDown() override { fs::remove_all(root); }

    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        // The temporary stream is closed at the end of the statement, so the text is on file
        // before the migration reads it.
        std::ofstream(p) << text;
    }
    // A file that cannot be opened reads as an empty string, so comparing with a non-empty text
    // also proves that the file exists.
    std::string read(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Names of the recognised folders of `source` in listing order.
    std::vector<std::string> listed_models() {
        // Directory order is unspecified, so the expected names cannot be written out in a fixed
        // order; listing the same folder gives the order in which the report should name them.
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(source))
            if (e.is_directory() && models::is_model_folder_name(e.path().filename()))
                out.push_back(e.path().filename());
        return out;
    }

    support::TempAppData appdata;
    fs::path root, source, target;
};

TEST_F(MigrateTest, CopiesModelFoldersAndRemovesTheSource) {
    write(source / "faster-whisper-base" / "model.bin", "weights");
    write(source / "faster-whisper-base" / "sub" / "vocab.txt", "vocab");
    // The link text is relative. Copied as a link it points at the `model.bin` beside it in the
    // target; followed while copying, it would become a second copy of the weights.
    fs::create_symlink("model.bin", source / "faster-whisper-base" / "current");
    write(source / "silero-vad" / "vad.onnx", "vad");
    write(source / "SILERO-VAD" / "x", "not a model name");
    write(source / "other" / "x", "not a model");
    write(source / "readme.txt", "file");
    // Has to be taken before the migration, which removes the folder being listed.
    const auto expected = listed_models();

    auto r = models::migrate_bundled_models(source, target, true);

    EXPECT_EQ(r.copied, expected);
    EXPECT_TRUE(r.skipped.empty());
    EXPECT_TRUE(r.failed.empty());
    EXPECT_TRUE(r.source_removed);
    // The whole source goes, including `other`, `SILERO-VAD` and `readme.txt`, which were never
    // copied.
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(read(target / "faster-whisper-base" / "sub" / "vocab.txt"), "vocab");
    EXPECT_EQ(read(target / "silero-vad" / "vad.onnx"), "vad");
    ASSERT_TRUE(fs::is_symlink(target / "faster-whisper-base" / "current"));
    EXPECT_EQ(fs::read_symlink(target / "faster-whisper-base" / "current"), "model.bin");
    EXPECT_FALSE(fs::exists(target / "SILERO-VAD"));
    EXPECT_FALSE(fs::exists(target / "other"));
    // Work in progress sits in the target under a name that starts with a dot, such as
    // `.migrate-faster-whisper-tiny`, so a leading dot here means an unfinished copy.
    for (auto& e : fs::directory_iterator(target))
        EXPECT_NE(e.path().filename().string()[0], '.') << "temporary left: " << e.path();
}

TEST_F(MigrateTest, PresentModelsAreSkippedAndBarePrefixCounts) {
    write(source / "faster-whisper-base" / "model.bin", "new");
    // Nothing follows the prefix, yet the folder counts as a model and is copied.
    write(source / "faster-whisper-" / "m", "bare prefix");
    write(target / "faster-whisper-base" / "model.bin", "old");

    auto r = models::migrate_bundled_models(source, target, true);

    EXPECT_EQ(r.skipped, std::vector<std::string>{"faster-whisper-base"});
    EXPECT_EQ(r.copied, std::vector<std::string>{"faster-whisper-"});
    // A skipped model does not hold back the removal: `new` is dropped with the source, and `old`
    // stays in use.
    EXPECT_TRUE(r.source_removed);
    EXPECT_EQ(read(target / "faster-whisper-base" / "model.bin"), "old");
}

TEST_F(MigrateTest, SourceOutsideTheProgramFolderIsKept) {
    write(source / "silero-vad" / "vad.onnx", "vad");
    // With the last argument false the source stays, although each model in it was copied.
    auto r = models::migrate_bundled_models(source, target, false);
    EXPECT_EQ(r.copied, std::vector<std::string>{"silero-vad"});
    EXPECT_FALSE(r.source_removed);
    EXPECT_TRUE(fs::exists(source / "silero-vad" / "vad.onnx"));
}

TEST_F(MigrateTest, FailedCopyLeavesNothingThatCountsAsInstalled) {
    write(source / "silero-vad" / "vad.onnx", "vad");
    write(source / "faster-whisper-tiny" / "a.bin", "a");
    // A fifo cannot be copied as a file, even by root.
    ASSERT_EQ(mkfifo((source / "faster-whisper-tiny" / "pipe").c_str(), 0600), 0);

    // Listing order may put either model first, so the result must not depend on it: the failure
    // of one leaves the other's copy standing.
    auto r = models::migrate_bundled_models(source, target, true);

    EXPECT_EQ(r.failed, std::vector<std::string>{"faster-whisper-tiny"});
    EXPECT_EQ(r.copied, std::vector<std::string>{"silero-vad"});
    // One failure keeps the entire source, because it still holds the sole copy of the failed
    // model.
    EXPECT_FALSE(r.source_removed);
    EXPECT_TRUE(fs::exists(source / "faster-whisper-tiny" / "a.bin"));
    // A folder under the final name would be skipped as present on the next start, so a failed
    // copy must leave none there.
    EXPECT_FALSE(fs::exists(target / "faster-whisper-tiny"));
    EXPECT_FALSE(fs::exists(target / ".migrate-faster-whisper-tiny"));
    auto errors = support::read_log(appdata.app_dir());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, "ERROR");
    EXPECT_EQ(errors[0].message.rfind("migrate model faster-whisper-tiny failed: 复制文件失败 ", 0), 0u)
        << errors[0].message;

    // Mended, the next start copies it instead of skipping a partial folder.
    fs::remove(source / "faster-whisper-tiny" / "pipe");
    // Leftovers under the temporary name must be cleared before copying, or `stale` would end up
    // in the finished model.
    write(target / ".migrate-faster-whisper-tiny" / "stale", "from an interrupted run");
    auto again = models::migrate_bundled_models(source, target, true);
    EXPECT_EQ(again.copied, std::vector<std::string>{"faster-whisper-tiny"});
    // Copied by the first run, so this one finds it present; skipped and copied together now cover
    // the source, which can go.
    EXPECT_EQ(again.skipped, std::vector<std::string>{"silero-vad"});
    EXPECT_TRUE(again.source_removed);
    EXPECT_FALSE(fs::exists(target / "faster-whisper-tiny" / "stale"));
    EXPECT_EQ(read(target / "faster-whisper-tiny" / "a.bin"), "a");
}

TEST_F(MigrateTest, EarlyStopsGiveAnEmptyReport) {
    // No source: nothing created, nothing logged.
    auto none = models::migrate_bundled_models(source, target, true);
    EXPECT_TRUE(none.copied.empty() && none.skipped.empty() && none.failed.empty());
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(support::read_log(appdata.app_dir()).empty());

    // A models folder that cannot be created.
    write(source / "silero-vad" / "vad.onnx", "vad");
    // A plain file holds the target's name, so the folder cannot be created.
    write(target, "a file where the folder should be");
    auto blocked = models::migrate_bundled_models(source, target, true);
    // The waiting `silero-vad` is not listed as failed: this stop shows in the log alone, and the
    // source is kept.
    EXPECT_TRUE(blocked.copied.empty() && blocked.skipped.empty() && blocked.failed.empty());
    EXPECT_FALSE(blocked.source_removed);
    EXPECT_TRUE(fs::exists(source));
    auto log = support::log_messages(appdata.app_dir(), "MODELS");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].rfind("create models dir for migration failed: ", 0), 0u) << log[0];
}

TEST(MigrationReport, DescribesListsQuotedAndEscaped) {
    models::MigrationReport r;
    EXPECT_EQ(models::describe(r), "copied=[] skipped=[] failed=[] source_removed=false");
    r.copied = {"faster-whisper-base", "silero-vad"};
    // The quote and the newline must come out as escapes, which keeps the description on one line
    // and the list's quoting unambiguous.
    r.failed = {"faster-whisper-\"q\"\n"};
    r.source_removed = true;
    EXPECT_EQ(models::describe(r),
              "copied=[\"faster-whisper-base\", \"silero-vad\"] skipped=[] "
              "failed=[\"faster-whisper-\\\"q\\\"\\n\"] source_removed=true");
}

}  // namespace
