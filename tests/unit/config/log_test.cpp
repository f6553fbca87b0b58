// The log: record layout, rotation at the exact size with gaps in the backups, folder creation,
// frontend_log's cut, failures that stay silent, records cut by a full disk, and a log file
// deleted or moved away while the program runs.
#include "config/commands.hpp"
#include "config/log.hpp"
#include "support/app_env.hpp"
#include "support/config_sandbox.hpp"
#include "support/small_volume.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace {

namespace fs = std::filesystem;

class Log : public ::testing::Test {
protected:
    test::ConfigSandbox box;
    fs::path dir() const { return box.app_dir() / "logs"; }
    fs::path file(int n = 0) const {
        return dir() / (n == 0 ? std::string("desktop.log") : "desktop.log." + std::to_string(n));
    }
};

TEST_F(Log, RecordIsThreeLinesAndGoesToStderrToo) {
    testing::internal::CaptureStderr();
    config::log_info("APP", "hello");
    config::log_error("IPC", "two\nlines");
    config::log_debug("AUDIO", "");
    std::string err = testing::internal::GetCapturedStderr();
    std::string log = box.log_text();
    std::regex re(
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n\\[APP\\] INFO\nhello\n"
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n\\[IPC\\] ERROR\ntwo\nlines\n"
        "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n\\[AUDIO\\] DEBUG\n\n");
    EXPECT_TRUE(std::regex_match(log, re)) << log;
    EXPECT_EQ(err, log);
}

// The logger learns the size of a file when it opens it and counts its own appends from there.
TEST(LogRotation, RotatesAtExactlyTenMebibytes) {
    for (auto start : {config::LOG_ROTATE_SIZE - 1, config::LOG_ROTATE_SIZE}) {
        test::ConfigSandbox box;
        const fs::path dir = box.app_dir() / "logs", log = dir / "desktop.log", old = dir / "desktop.log.1";
        fs::create_directories(dir);
        box.write(log, "old");
        fs::resize_file(log, start);
        config::log_info("APP", "first");
        if (start < config::LOG_ROTATE_SIZE) {
            EXPECT_FALSE(fs::exists(old));
            const auto grown = fs::file_size(log);
            EXPECT_GT(grown, config::LOG_ROTATE_SIZE);
            config::log_info("APP", "second");
            EXPECT_EQ(fs::file_size(old), grown);
            EXPECT_EQ(box.read(log).find("first"), std::string::npos);
            EXPECT_NE(box.read(log).find("[APP] INFO\nsecond\n"), std::string::npos);
        } else {
            EXPECT_EQ(fs::file_size(old), config::LOG_ROTATE_SIZE);
            EXPECT_NE(box.read(log).find("[APP] INFO\nfirst\n"), std::string::npos);
        }
    }
}

TEST_F(Log, RotationMovesBackupsUpAndKeepsTheGap) {
    fs::create_directories(dir());
    for (int n : {1, 2, 4, 5}) box.write(file(n), "old" + std::to_string(n));
    box.write(file(), "current");
    fs::resize_file(file(), config::LOG_ROTATE_SIZE);
    config::log_info("APP", "new");
    EXPECT_EQ(box.read(file(5)), "old4");
    EXPECT_FALSE(fs::exists(file(4)));
    EXPECT_EQ(box.read(file(3)), "old2");
    EXPECT_EQ(box.read(file(2)), "old1");
    EXPECT_EQ(fs::file_size(file(1)), config::LOG_ROTATE_SIZE);
    EXPECT_NE(box.read(file()).find("new"), std::string::npos);
}

TEST_F(Log, FrontendLogCutsAfter500CodePoints) {
    struct Case {
        std::string in, logged;
    };
    std::string a500(500, 'a');
    std::string emoji = "\xF0\x9F\x98\x80";  // one code point outside the BMP, four bytes
    std::string e500;
    for (int i = 0; i < 500; ++i) e500 += emoji;
    const Case cases[] = {
        {std::string(600, 'a'), a500},
        {a500, a500},
        {e500 + "tail", e500},
        {"中" + std::string(499, 'b') + "cut", "中" + std::string(499, 'b')},
        {"", ""},
    };
    for (const auto& c : cases) {
        const auto before = box.log_text().size();
        config::frontend_log(c.in);
        std::string log = box.log_text().substr(before);
        auto body = log.substr(log.find("[FRONTEND] INFO\n") + 16);
        EXPECT_EQ(body, c.logged + "\n") << c.in.size();
    }
}

TEST_F(Log, BlockedFolderIsSilentAndOpenLogFolderReportsIt) {
    box.write(dir(), "a file in the folder's place");
    testing::internal::CaptureStderr();
    config::log_info("APP", "still on stderr");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("still on stderr"), std::string::npos);
    auto r = config::open_log_folder();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("failed to create log dir " + dir().string() + ": ", 0), 0u) << r.error();
}

// Where the disk fills up inside a record: what reaches the file is ended before the next record,
// so the file still reads as whole three-line records.
TEST(LogOnAFullDisk, CutRecordIsEndedBeforeTheNext) {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t head = 31;  // "YYYY-MM-DD HH:MM:SS\n[APP] INFO\n"
    const std::string cut_message(200, 'c');
    struct Case {
        size_t fits;  // bytes of the second record that the disk still takes
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {10, {"first", "after"}},                                      // inside the time line: dropped
        {25, {"first", "after"}},                                      // inside the tag line: dropped
        {100, {"first", cut_message.substr(0, 100 - head), "after"}},  // inside the message: ended
    };
    const std::regex whole("(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n\\[APP\\] INFO\n[^\n]*\n)+");
    for (const auto& c : cases) {
        test::ConfigSandbox box;
        test::SmallVolume volume(box.app_dir() / "logs", 2 * page);
        SKIP_WITHOUT_VOLUME(volume);
        // The first record ends `fits` bytes before the end of its page; the filler takes the other.
        config::log_info("APP", "first" + std::string(page - c.fits - head - 1 - 5, '.'));
        volume.fill();
        config::log_info("APP", cut_message);
        volume.drain();
        config::log_info("APP", "after");

        const std::string text = box.log_text();
        EXPECT_TRUE(std::regex_match(text, whole)) << c.fits << ": " << text.substr(page - c.fits - 1);
        std::vector<std::string> messages;
        for (const auto& r : support::read_log(box.app_dir())) {
            EXPECT_EQ(r.tag + " " + r.level, "APP INFO") << c.fits;
            messages.push_back(r.message.substr(0, r.message.find('.')));
        }
        EXPECT_EQ(messages, c.messages) << c.fits;
    }
}

// A record cut short by another writer, before this run or while it runs, is ended by the next
// record of this one: no record is glued to the cut one.
TEST(LogCutElsewhere, NextRecordStartsOnALineOfItsOwn) {
    const std::string cut = "2026-01-01 10:00:00\n[APP] INFO\nwritten until the disk was fu";
    struct Case {
        std::string name;
        bool before_the_run;
    };
    for (const auto& c : {Case{"before this run", true}, Case{"while it runs", false}}) {
        SCOPED_TRACE(c.name);
        test::ConfigSandbox box;
        const fs::path file = box.app_dir() / "logs" / "desktop.log";
        fs::create_directories(file.parent_path());
        auto append = [&](const std::string& bytes) { std::ofstream(file, std::ios::app | std::ios::binary) << bytes; };
        if (c.before_the_run) {
            append(cut);
        } else {
            config::log_info("APP", "earlier");
            append(cut);
        }
        config::log_info("APP", "first of this run");
        config::log_info("APP", "second");
        std::vector<std::string> messages;
        for (const auto& r : support::read_log(box.app_dir())) messages.push_back(r.message);
        std::vector<std::string> expected = {"written until the disk was fu", "first of this run", "second"};
        if (!c.before_the_run) expected.insert(expected.begin(), "earlier");
        EXPECT_EQ(messages, expected) << box.log_text();
        EXPECT_NE(box.log_text().find("was fu\n2"), std::string::npos);
    }
}

TEST_F(Log, DeletedOrMovedLogIsOpenedAgain) {
    config::log_info("APP", "one");
    fs::remove(file());
    config::log_info("APP", "two");
    EXPECT_NE(box.log_text().find("[APP] INFO\ntwo\n"), std::string::npos);

    fs::rename(file(), dir() / "moved.log");
    config::log_info("APP", "three");
    EXPECT_NE(box.log_text().find("[APP] INFO\nthree\n"), std::string::npos);
    EXPECT_EQ(box.read(dir() / "moved.log").find("three"), std::string::npos);
}

}  // namespace
