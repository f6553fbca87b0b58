// The page's text-file writes: allowed below the roots; refused outside them, through a link at
// any step (also one swapped in while writing), onto a hard link or a FIFO, and for a home root.
#include "platform/shell/text_file.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Writes directly, without the checks under test, to prepare files the tests need outside the
// roots.
void box_write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// A file that cannot be opened reads as an empty string, so existence is checked separately where
// it matters.
std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds a small home directory with allowed roots, a folder outside them and links that lead
// there. The name depends on the process id alone, so SetUp clears what an earlier test in the
// same process may have left.
class TextFile : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::temp_directory_path() / ("tessivane-textfile-" + std::to_string(::getpid()));
        fs::remove_all(home);
        fs::create_directories(home / "Downloads" / "sub");
        fs::create_directories(home / "Documents");
        // Shares its first letters with the Downloads root: comparing paths as plain strings would
        // wrongly let it through.
        fs::create_directories(home / "Downloads2");
        fs::create_directories(home / "outside");
        fs::create_directory_symlink(home / "outside", home / "Downloads" / "link");
        // The link's target does not exist yet, so a write that followed the link would create it,
        // which the refusal test would notice.
        fs::create_symlink(home / "outside" / "target.txt", home / "Downloads" / "file-link.txt");
        roots = {home / "Downloads", home / "Documents", home / "Desktop"};  // Desktop missing on purpose
    }
    void TearDown() override { fs::remove_all(home); }
    fs::path home;
    std::vector<fs::path> roots;
};

TEST_F(TextFile, WritesBelowTheRoots) {
    for (auto p : {home / "Downloads" / "a.srt", home / "Downloads" / "sub" / "b.txt", home / "Documents" / "c.json"}) {
        SCOPED_TRACE(p);
        ASSERT_TRUE(shell::write_text_file(p.string(), "line\n", roots).ok());
        EXPECT_EQ(read(p), "line\n");
    }
    // Writing an empty text over an existing file must truncate it, not leave the old line.
    ASSERT_TRUE(shell::write_text_file((home / "Downloads" / "a.srt").string(), "", roots).ok());
    EXPECT_EQ(read(home / "Downloads" / "a.srt"), "");
}

TEST_F(TextFile, RefusesEverythingElse) {
    // Covers a path beside the roots, a climb out with "..", the look-alike folder, a link as
    // folder and as file, a root followed by "..", a relative path and an empty one.
    const std::string refused[] = {
        (home / "x.txt").string(),
        (home / "Downloads" / ".." / "x.txt").string(),
        (home / "Downloads2" / "x.txt").string(),
        (home / "Downloads" / "link" / "x.txt").string(),
        (home / "Downloads" / "file-link.txt").string(),
        (home / "Downloads").string() + "/..",
        "Downloads/x.txt",
        "",
    };
    for (const auto& p : refused) {
        SCOPED_TRACE(p);
        auto st = shell::write_text_file(p, "x", roots);
        ASSERT_FALSE(st.ok());
        // The message repeats the path exactly as it was passed in, not a resolved form.
        EXPECT_EQ(st.error(), "forbidden path: " + p);
    }
    // A refusal must also leave nothing behind: no file is created before the path is rejected.
    EXPECT_FALSE(fs::exists(home / "x.txt"));
    EXPECT_FALSE(fs::exists(home / "outside" / "x.txt"));
    EXPECT_FALSE(fs::exists(home / "outside" / "target.txt"));
}

TEST_F(TextFile, AFolderSwappedForALinkMidWriteCannotLeadOut) {
    fs::create_directories(home / "Downloads" / "mid" / "deep");
    // Both trees have a "deep" folder, so a write that follows the swapped link would find its
    // folder and succeed outside. Without it the test could pass merely because the folder was
    // missing.
    fs::create_directories(home / "outside" / "deep");
    const fs::path mid = home / "Downloads" / "mid";
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // Flips mid between the real folder and a link to outside/, as fast as it can.
        std::error_code ec;
        // Errors go into ec and are ignored, because the writer may get in between two steps. Each
        // round ends by renaming the real folder back.
        while (!stop) {
            fs::rename(mid, home / "Downloads" / "mid-real", ec);
            fs::create_directory_symlink(home / "outside", mid, ec);
            fs::remove(mid, ec);
            fs::rename(home / "Downloads" / "mid-real", mid, ec);
        }
    });
    const std::string target = (mid / "deep" / "x.txt").string();
    // The results do not matter here: a write may succeed or fail depending on the moment it
    // meets. What counts is that none of the 5000 lands outside.
    for (int i = 0; i < 5000; ++i) (void)shell::write_text_file(target, "x", roots);
    stop = true;
    // The swapper is joined before the check, so the tree no longer changes and TearDown can
    // remove it.
    swapper.join();
    EXPECT_FALSE(fs::exists(home / "outside" / "deep" / "x.txt"));
}

// A hard link has a path inside the root but shares its data with the file outside, so the path
// alone does not reveal it. A FIFO without a reader would block an ordinary open for writing, and
// this test would hang.
TEST_F(TextFile, HardLinksAndFifosAreRefusedAndNothingBlocks) {
    box_write(home / "outside" / "secret.txt", "secret");
    fs::create_hard_link(home / "outside" / "secret.txt", home / "Downloads" / "hard.txt");
    ASSERT_EQ(::mkfifo((home / "Downloads" / "fifo").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        std::string error;
    };
    const Case cases[] = {
        {home / "Downloads" / "hard.txt", "forbidden path: " + (home / "Downloads" / "hard.txt").string()},
        {home / "Downloads" / "fifo", "failed to write " + (home / "Downloads" / "fifo").string() + ": not a regular file"},
        {home / "Downloads" / "sub", "failed to write " + (home / "Downloads" / "sub").string() + ": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto st = shell::write_text_file(c.path.string(), "x", roots);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), c.error);
    }
    // The content must be intact too: truncating while opening would destroy it even if the write
    // were refused afterwards.
    EXPECT_EQ(read(home / "outside" / "secret.txt"), "secret");
}

// A root equal to the home directory or above it would open everything below to the page, so such
// roots are dropped, also when a link leads there. The kept ones retain their order and spelling,
// including the trailing slash.
TEST_F(TextFile, AFolderThatIsHomeOrAboveGivesNoScope) {
    fs::create_directory_symlink(home, home / "desk-is-home");
    auto kept = shell::scoped_roots({home / "Downloads", home, home / "desk-is-home", home.parent_path(), "/",
                                     home / "Documents/"},
                                    home);
    EXPECT_EQ(kept, (std::vector<fs::path>{home / "Downloads", home / "Documents/"}));
}

// The path is inside a root, so it is not forbidden; the write fails since missing folders are not
// created on the way. rfind with position 0 tests for a prefix.
TEST_F(TextFile, AMissingFolderIsAWriteErrorNotAWrite) {
    auto st = shell::write_text_file((home / "Downloads" / "none" / "x.txt").string(), "x", roots);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind("failed to write ", 0), 0u) << st.error();
}

}  // namespace

namespace {

// Roots are tried in order, and the first that exists or can be created is returned.
TEST_F(TextFile, TheSaveFolderIsTheFirstRootMadeWhenMissing) {
    fs::create_directories(home / "blocked");
    // A regular file where a folder is needed: neither it nor a path below it can become a
    // directory, so the choice moves to the next root, or to nothing when there is none.
    box_write(home / "blocked" / "file", "");
    struct Case {
        std::vector<fs::path> roots;
        std::optional<fs::path> folder;
    } cases[] = {
        {{home / "Downloads", home / "Documents"}, home / "Downloads"},
        {{home / "Desktop", home / "Documents"}, home / "Desktop"},  // made
        {{home / "blocked" / "file" / "Downloads", home / "Documents"}, home / "Documents"},
        {{home / "blocked" / "file"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::save_folder(c.roots), c.folder) << (c.roots.empty() ? "" : c.roots.front().string());
        if (c.folder) {
            EXPECT_TRUE(fs::is_directory(*c.folder));
        }
    }
}

}  // namespace
