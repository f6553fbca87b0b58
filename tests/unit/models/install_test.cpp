// Extraction confined to its folder (names, links, modes, sizes, checksums), the model's folder
// inside it, the swap with its backup, and removals that never follow links.
#include "models/install.hpp"
#include "models/state.hpp"

#include "support/app_env.hpp"
#include "support/zip_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace fs = std::filesystem;
using test::ZipEntry;

namespace {

// `root` lies outside the models folder, so whatever an extraction leaves there has escaped. The
// archive and the extraction folder sit inside the models folder, next to the place of model "m".
// SetUp() does not create the extraction folder; the extractor or the test itself does.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = appdata.dir() / "work";
        models_dir = appdata.app_dir() / "models";
        extract = models_dir / ".extract-m";
        archive = models_dir / ".tmp-m.zip";
        fs::create_directories(root);
        fs::create_directories(models_dir);
    }
    // Replaces both queries with fixed answers, whatever path is asked about, so that the space
    // check does not depend on the real disk. They stay in force until `volume` is set again.
    void set_volume(std::uint64_t available, std::uint64_t block) {
        volume.available_bytes = [available](const fs::path&) -> util::Result<std::uint64_t> { return available; };
        volume.block_size = [block](const fs::path&) -> util::Result<std::uint64_t> { return block; };
    }

    // Extracted with the volume's queries as set.
    util::Status extract_entries(const std::vector<ZipEntry>& entries, models::ExtractOptions options = {}) {
        // Each call writes the archive anew at the same path, so a test can extract several times
        // in a row.
        test::write_zip(archive, entries);
        options.volume = volume;
        return models::extract_archive_blocking(archive, extract, options);
    }
    // Every path below `dir`, relative to it, links not followed.
    std::set<std::string> tree(const fs::path& dir) {
        // The iterator throws when `dir` does not exist, so a comparison with the empty set also
        // shows that the folder is there.
        std::set<std::string> out;
        for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
            out.insert(fs::relative(it->path(), dir).string());
        return out;
    }

    support::TempAppData appdata;
    fs::path root, models_dir, extract, archive;
    models::VolumeQueries volume;  // the volume's own until a test sets others
};

TEST_F(InstallTest, Sha256) {
    test::write_bytes(root / "empty", "");
    // The digest of no bytes at all: an empty file is valid input, while a missing one below is an
    // error.
    EXPECT_EQ(*models::sha256_file(root / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    test::write_bytes(root / "abc", "abc");
    EXPECT_EQ(*models::sha256_file(root / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto missing = models::sha256_file(root / "missing");
    EXPECT_EQ(missing.error(), "打开文件失败: No such file or directory");
}

TEST_F(InstallTest, RefusedNamesLandNothingOutside) {
    const std::string refused = "解压失败: invalid Zip archive: Invalid file path";
    struct Case {
        std::vector<ZipEntry> entries;
        std::string error;
    };
    // Backslashes count as separators, so "..\\evil.txt" is refused like "../evil.txt". A link
    // must sit inside a model's folder, which is why "top" fails although its target stays in the
    // archive. For m/x, the text a/b/../.. leads back to m; once a and b both point to ".", m/a/b
    // is m itself and the two ".." climb past the extraction folder.
    const Case cases[] = {
        {{ZipEntry::file("../evil.txt", "x")}, refused},
        {{ZipEntry::file("..\\evil.txt", "x")}, refused},
        {{ZipEntry::file("m/../../evil.txt", "x")}, refused},
        {{ZipEntry::file("/" + (root / "abs.txt").string(), "x")}, refused},
        {{ZipEntry::file("C:evil.txt", "x")}, refused},
        // A chain of links: m/a -> . stays inside m, m/a/b -> .. would reach the extraction root.
        {{ZipEntry::link("m/a", "."), ZipEntry::link("m/a/b", ".."), ZipEntry::file("m/a/b/../evil.txt", "x")}, refused},
        {{ZipEntry::link("m/up", "../.."), ZipEntry::file("m/up/evil.txt", "x")}, refused},
        // Inside m when made; the later links turn its ".." steps into a way out of the archive.
        {{ZipEntry::link("m/x", "a/b/../.."), ZipEntry::link("m/a", "."), ZipEntry::link("m/b", ".")}, refused},
        {{ZipEntry::link("m/abs", root.string())}, refused},
        {{ZipEntry::link("top", "m")}, refused},
        {{ZipEntry::link("m/bad", "\xff\xfe")}, "解压失败: invalid Zip archive: Invalid UTF-8 as symlink target"},
    };
    for (const auto& c : cases) {
        auto s = extract_entries(c.entries);
        ASSERT_FALSE(s.ok()) << c.entries.front().name;
        EXPECT_EQ(s.error(), c.error) << c.entries.front().name;
        // Catches the absolute name and the link to `root`, the two cases that aim at this folder.
        EXPECT_EQ(tree(root), std::set<std::string>{}) << c.entries.front().name;
        // "../evil.txt" would land here, one level above the extraction folder; the next line
        // looks one level higher still.
        EXPECT_FALSE(fs::exists(models_dir / "evil.txt"));
        EXPECT_FALSE(fs::exists(appdata.app_dir() / "evil.txt"));
        for (const auto& name : tree(extract))
            EXPECT_EQ(name.find("evil"), std::string::npos) << name;
    }
}

TEST_F(InstallTest, NamesNormalisedAndLinksKeptInsideTheirModel) {
    // "m/./b/../c.txt" comes down to m/c.txt, and the folder b it passes through is never made.
    // The link m/sub/up points to ../win, which is m/win and so still inside the model. A file
    // beside the model's folder, such as README, is allowed.
    auto s = extract_entries({ZipEntry::folder("m/"), ZipEntry::file("m/./b/../c.txt", "c"),
                              ZipEntry::file("m\\win\\d.txt", "d"), ZipEntry::file("m/lib.so.1", "lib"),
                              ZipEntry::link("m/lib.so", "lib.so.1"), ZipEntry::link("m/sub/up", "../win"),
                              ZipEntry::file("m/suid", "s", S_IFREG | 04777), ZipEntry::file("README", "r")});
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(test::read_bytes(extract / "m" / "c.txt"), "c");
    EXPECT_FALSE(fs::exists(extract / "m" / "b"));
    EXPECT_EQ(test::read_bytes(extract / "m" / "win" / "d.txt"), "d");
    // The link is stored as a link with its relative target, not as a copy of the library.
    EXPECT_EQ(fs::read_symlink(extract / "m" / "lib.so"), "lib.so.1");
    EXPECT_EQ(test::read_bytes(extract / "m" / "sub" / "up" / "d.txt"), "d");
    struct stat st {};
    ASSERT_EQ(::stat((extract / "m" / "suid").c_str(), &st), 0);
    // The stored mode 04777 carries all three of these bits; by default none of them reaches the
    // disk.
    EXPECT_EQ(st.st_mode & (S_ISUID | S_IWOTH | S_IXUSR), 0u);
}

// Info-ZIP's zip sets no UTF-8 flag: a name that is valid UTF-8 is read as UTF-8, any other as
// code page 437, as the archiver's own unzip does.
TEST_F(InstallTest, UnflaggedNamesAreReadAsUtf8WhenTheyAreUtf8) {
    const fs::path src = root / "src";
    test::write_bytes(src / "m" / "模型-ü.txt", "utf8");
    // 0x81 cannot stand alone in UTF-8, so this name falls back to code page 437, where the byte
    // is "ü".
    test::write_bytes(src / "m" / "caf\x81", "cp437");
    // Changing into `src` first makes the entry names start at "m". The single quotes hold as long
    // as neither path contains one.
    const std::string command = "cd '" + src.string() + "' && zip -q -r '" + archive.string() + "' m";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto s = models::extract_archive_blocking(archive, extract);
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(tree(extract), (std::set<std::string>{"m", "m/模型-ü.txt", "m/cafü"}));
}

// A compression method the extractor cannot read is named before anything is written.
TEST_F(InstallTest, AnUnreadableCompressionMethodIsNamedBeforeAnythingIsWritten) {
    test::write_zip(archive, {ZipEntry::file("m/a.txt", "a"), ZipEntry::file("m/b.bin", "bbbb")});
    // Mark the second entry Deflate64 in its local and central headers (method: offset 8 and 10).
    std::string bytes = test::read_bytes(archive);
    // The search starts at 1 to skip the first entry's local header at offset 0 and find the
    // second's. The central headers follow all the local ones, so the second of those takes a
    // second search, beginning after the first signature.
    size_t local = bytes.find("PK\x03\x04", 1), central = bytes.find("PK\x01\x02");
    central = bytes.find("PK\x01\x02", central + 4);
    ASSERT_NE(local, std::string::npos);
    ASSERT_NE(central, std::string::npos);
    // The method field is two bytes, lowest first, so changing the first byte is enough. Both
    // headers are changed so that they agree.
    bytes[local + 8] = 9;
    bytes[central + 10] = 9;
    test::write_bytes(archive, bytes);
    EXPECT_EQ(models::extract_archive_blocking(archive, extract).error(),
              "解压失败: unsupported Zip archive: entry m/b.bin is compressed with Deflate64, which this program cannot read");
    // Not even m/a.txt is there, although it comes first and could have been read.
    EXPECT_TRUE(tree(extract).empty());
}

TEST_F(InstallTest, TheExecutableBitIsKeptOnlyWhenAskedAndNothingElseOfTheStoredMode) {
    // 04777 is setuid plus read, write and execute for all. Of these only the execute bit may
    // survive; m/data, stored without it, must not gain it from the option.
    ASSERT_TRUE(extract_entries({ZipEntry::file("m/run", "x", S_IFREG | 04777), ZipEntry::file("m/data", "d")},
                                {.keep_executable_bit = true})
                    .ok());
    struct stat run {}, data {};
    ASSERT_EQ(::stat((extract / "m" / "run").c_str(), &run), 0);
    ASSERT_EQ(::stat((extract / "m" / "data").c_str(), &data), 0);
    EXPECT_TRUE(run.st_mode & S_IXUSR);
    EXPECT_EQ(run.st_mode & (S_ISUID | S_IWOTH), 0u);
    EXPECT_EQ(data.st_mode & S_IXUSR, 0u);
}

TEST_F(InstallTest, WritesNeverFollowALink) {
    test::write_bytes(root / "victim.txt", "keep");
    // "m/./l" comes down to m/l, where the link already stands. The write has to fail there;
    // opened in the usual way, it would go through the link and change target.txt.
    auto s = extract_entries({ZipEntry::file("m/target.txt", "t"), ZipEntry::link("m/l", "target.txt"),
                              ZipEntry::file("m/./l", "overwritten")});
    ASSERT_FALSE(s.ok());
    // rfind(prefix, 0) == 0 means "starts with"; the rest of the message is left open.
    EXPECT_EQ(s.error().rfind("解压失败: i/o error: ", 0), 0u) << s.error();
    EXPECT_EQ(test::read_bytes(extract / "m" / "target.txt"), "t");
}

// Tiny entries take whole blocks: 100 000 one-byte files need some 400 MB, not 100 kB, and are
// refused before a single one is written.
TEST_F(InstallTest, SpaceCheckCountsBlocksNotBytes) {
    std::vector<ZipEntry> tiny;
    for (int i = 0; i < 100'000; ++i) tiny.push_back(ZipEntry::file("m/" + std::to_string(i), "x"));
    // 1 MiB is free: plenty for 100 000 bytes of content, far too little for 100 000 blocks of
    // 4096, which make 409 600 000 bytes.
    set_volume(1 << 20, 4096);
    auto s = extract_entries(tiny);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().rfind("解压失败: i/o error: not enough free space: the entries need ", 0), 0u) << s.error();
    // The extraction folder itself is already made when the check refuses, but holds nothing.
    EXPECT_TRUE(fs::is_empty(extract));

    // Three files in two folders: a block each, and a block for each folder's names (the
    // extraction folder's too).
    const std::vector<ZipEntry> small = {ZipEntry::file("m/a", "1"), ZipEntry::file("m/d/b", std::string(4097, 'b')),
                                         ZipEntry::file("m/d/c", "")};
    // One block for m/a, two for m/d/b, whose 4097 bytes run one past a block, none for the empty
    // m/d/c, and three for the folders: 6 * 4096 = 24576.
    const std::uint64_t need = (1 + 2 + 0 + 3) * 4096;
    // Exactly the needed space is enough; one byte less, 24575, is refused, and the message names
    // both figures.
    set_volume(need, 4096);
    EXPECT_TRUE(extract_entries(small).ok());
    set_volume(need - 1, 4096);
    EXPECT_EQ(extract_entries(small).error(), "解压失败: i/o error: not enough free space: the entries need " +
                                                  std::to_string(need) + " bytes, " + std::to_string(need - 1) +
                                                  " available");
}

TEST_F(InstallTest, ChecksumSizeAndLeftovers) {
    test::write_zip(archive, {ZipEntry::file("m/data.bin", "payload-payload-payload")});
    // Changes the stored content but not the checksum recorded for it, so the damage shows only
    // when the data is read and summed.
    test::flip_first(archive, "payload");
    EXPECT_EQ(models::extract_archive_blocking(archive, extract).error(), "解压失败: i/o error: Invalid checksum");

    // Left over from an earlier run. It must be gone even though the extraction that follows
    // fails, which shows that the folder is cleared before the space check.
    test::write_bytes(extract / "old" / "stale.txt", "stale");
    volume.available_bytes = [](const fs::path&) -> util::Result<std::uint64_t> { return std::uint64_t{10}; };
    auto s = extract_entries({ZipEntry::file("m/big.bin", std::string(100, 'x'))});
    EXPECT_EQ(s.error().rfind("解压失败: i/o error: not enough free space", 0), 0u) << s.error();
    EXPECT_FALSE(fs::exists(extract / "old"));
    volume = {};

    // Each stage has its own message prefix: reading a broken archive, opening a missing one,
    // clearing the destination.
    test::write_bytes(archive, "not a zip");
    EXPECT_EQ(models::extract_archive_blocking(archive, extract).error().rfind("读取压缩包失败: invalid Zip archive: ", 0), 0u);
    EXPECT_EQ(models::extract_archive_blocking(root / "none.zip", extract).error(), "打开压缩包失败: No such file or directory");
    test::write_bytes(root / "plain", "x");
    // The archive is still "not a zip" here, yet the error is about the destination, so clearing
    // comes before the archive's contents are read.
    EXPECT_EQ(models::extract_archive_blocking(archive, root / "plain").error(), "清理解压目录失败: Not a directory");
}

TEST_F(InstallTest, TopLevelFolder) {
    ASSERT_TRUE(extract_entries({ZipEntry::file("model.bin", "w")}).ok());
    EXPECT_EQ(models::find_top_level_dir(extract, "m").error(), "压缩包内容异常：未找到顶层目录 m");
    // A single folder of another name is not taken in place of "m". Each extraction starts from an
    // emptied folder, so nothing of the earlier ones helps this one.
    ASSERT_TRUE(extract_entries({ZipEntry::file("other/model.bin", "w")}).ok());
    EXPECT_FALSE(models::find_top_level_dir(extract, "m").ok());
    ASSERT_TRUE(extract_entries({ZipEntry::file("m/model.bin", "w"), ZipEntry::file("README", "r")}).ok());
    EXPECT_EQ(*models::find_top_level_dir(extract, "m"), extract / "m");
}

TEST_F(InstallTest, ReinstallSwapsAndRestores) {
    auto target = models_dir / "m";
    test::write_bytes(target / "old.bin", "old");
    test::write_bytes(extract / "m" / "new.bin", "new");
    ASSERT_TRUE(models::replace_model_dir(extract / "m", target).ok());
    // The new folder was moved, not copied, which leaves .extract-m empty. Neither old.bin nor a
    // backup folder remains after a successful swap.
    EXPECT_EQ(tree(models_dir), (std::set<std::string>{".extract-m", "m", "m/new.bin"}));

    // The source is missing, so the swap fails with a model already in place. That model must be
    // back under its own name, and no backup may be left beside it.
    auto failed = models::replace_model_dir(extract / "missing", target);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "替换模型目录失败: No such file or directory");
    EXPECT_EQ(test::read_bytes(target / "new.bin"), "new");
    EXPECT_EQ(tree(models_dir), (std::set<std::string>{".extract-m", "m", "m/new.bin"}));
}

TEST_F(InstallTest, BackupNameMustBeFree) {
    auto target = models_dir / "m";
    test::write_bytes(target / "old.bin", "old");
    test::write_bytes(extract / "m" / "new.bin", "new");
    // Occupy the backup names of this second and the next with empty folders, which a plain
    // rename would silently replace.
    for (int ahead : {0, 1}) {
        // The stamp is UTC with one-second resolution. Both this second and the next are taken,
        // since the clock may tick between here and the call below.
        std::time_t t = std::time(nullptr) + ahead;
        std::tm tm{};
        gmtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
        fs::create_directories(models_dir / (std::string("m.old-") + stamp));
    }
    auto s = models::replace_model_dir(extract / "m", target);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "备份旧模型目录失败: File exists");
    // A failed backup stops the swap before the installed model is touched.
    EXPECT_EQ(test::read_bytes(target / "old.bin"), "old");
}

TEST_F(InstallTest, LinkAtTheModelsPlaceIsRemovedNotFollowed) {
    test::write_bytes(root / "outside" / "precious.txt", "keep");
    fs::create_directory_symlink(root / "outside", models_dir / "m");
    test::write_bytes(extract / "m" / "new.bin", "new");
    // Only the link may go. Following it would move or delete the folder outside, and precious.txt
    // with it.
    ASSERT_TRUE(models::replace_model_dir(extract / "m", models_dir / "m").ok());
    EXPECT_EQ(test::read_bytes(root / "outside" / "precious.txt"), "keep");
    EXPECT_FALSE(fs::is_symlink(models_dir / "m"));

    fs::remove_all(models_dir / "m");
    fs::create_directory_symlink(root / "outside", models_dir / "m");
    ASSERT_TRUE(models::delete_model("m").ok());
    // symlink_status looks at the link itself; plain exists() would follow it and miss one that
    // dangles.
    EXPECT_FALSE(fs::exists(fs::symlink_status(models_dir / "m")));
    EXPECT_EQ(test::read_bytes(root / "outside" / "precious.txt"), "keep");
}

TEST_F(InstallTest, DeleteModel) {
    // An id with path parts is refused as such, so it never becomes a path to delete.
    EXPECT_EQ(models::delete_model("../x").error(), "非法模型 id: ../x");
    test::write_bytes(models_dir / "m", "a plain file");
    test::write_bytes(archive, "partial");
    test::write_bytes(extract / "f", "x");
    EXPECT_EQ(models::delete_model("m").error(), "删除模型失败: Not a directory");
    // When the model itself cannot be removed, its partial download and extraction folder stay as
    // well.
    EXPECT_TRUE(fs::exists(archive));
    EXPECT_TRUE(fs::exists(extract));

    fs::remove(models_dir / "m");
    test::write_bytes(models_dir / "m" / "model.bin", "w");
    fs::create_directories(models_dir / "m.old-20260101000000");
    ASSERT_TRUE(models::delete_model("m").ok());
    // A successful delete takes .tmp-m.zip and .extract-m along with the model, but leaves an
    // earlier backup alone.
    EXPECT_EQ(tree(models_dir), (std::set<std::string>{"m.old-20260101000000"}));
    // Deleting a model that is not there succeeds and is logged like any other.
    EXPECT_TRUE(models::delete_model("never-installed").ok());
    auto log = support::log_messages(appdata.app_dir(), "MODELS");
    // Of the four calls only the two that succeeded wrote a line; the bad id and the failed
    // removal left none.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], "model deleted: never-installed");
}

}  // namespace
