// The page's text-file writes: allowed below the roots, refused outside them on the real path.
#include "platform/shell/text_file.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class TextFile : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::temp_directory_path() / ("tessivane-textfile-" + std::to_string(::getpid()));
        fs::remove_all(home);
        fs::create_directories(home / "Downloads" / "sub");
        fs::create_directories(home / "Documents");
        fs::create_directories(home / "Downloads2");
        fs::create_directories(home / "outside");
        fs::create_directory_symlink(home / "outside", home / "Downloads" / "link");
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
    ASSERT_TRUE(shell::write_text_file((home / "Downloads" / "a.srt").string(), "", roots).ok());
    EXPECT_EQ(read(home / "Downloads" / "a.srt"), "");
}

TEST_F(TextFile, RefusesEverythingElse) {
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
        EXPECT_EQ(st.error(), "forbidden path: " + p);
    }
    EXPECT_FALSE(fs::exists(home / "x.txt"));
    EXPECT_FALSE(fs::exists(home / "outside" / "x.txt"));
    EXPECT_FALSE(fs::exists(home / "outside" / "target.txt"));
}

TEST_F(TextFile, AMissingFolderIsAWriteErrorNotAWrite) {
    auto st = shell::write_text_file((home / "Downloads" / "none" / "x.txt").string(), "x", roots);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind("failed to write ", 0), 0u) << st.error();
}

}  // namespace
