// The file helpers against what may lie at a path: bounded reads of FIFOs, devices and oversized
// files, and the sweep of the atomic writer's leftovers by the liveness of their process.
#include "util/fs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Fault = util::FileRead::Fault;

class FsTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tessivane-fs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    fs::path dir;
};

// A read that never waits: a FIFO without a writer would hold a blocking open for good. Should one
// block anyway, the test opens the FIFO's other end after a generous wait and fails.
util::FileRead read_unblocked(const fs::path& p, std::size_t max_bytes, const fs::path& fifo) {
    auto read = std::async(std::launch::async, [&] { return util::read_regular_file(p, max_bytes); });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "reading " << p << " blocked";
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    return read.get();
}

TEST_F(FsTest, BoundedReadTakesOnlyRegularFilesWithinTheLimit) {
    write(dir / "small", "settings");
    write(dir / "limit", std::string(100, 'x'));
    write(dir / "over", std::string(101, 'x'));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero");
    fs::create_symlink(dir / "small", dir / "link");
    fs::create_symlink(dir / "gone", dir / "dangling");
    fs::create_directory(dir / "folder");
    // Sparse: a file of 5 GB that takes no room, read at most to the limit.
    {
        std::ofstream(dir / "huge").close();
        fs::resize_file(dir / "huge", 5'000'000'000ull);
    }
    struct Case {
        std::string name;
        Fault fault;
        std::string bytes_or_error;
    };
    const Case cases[] = {
        {"small", Fault::none, "settings"},
        {"limit", Fault::none, std::string(100, 'x')},
        {"link", Fault::none, "settings"},
        {"over", Fault::too_large, "is larger than 100 bytes"},
        {"huge", Fault::too_large, "is larger than 100 bytes"},
        {"fifo", Fault::not_regular, "is a FIFO, not a regular file"},
        {"zero", Fault::not_regular, "is a character device, not a regular file"},
        {"folder", Fault::failed, "Is a directory"},
        {"dangling", Fault::missing, "No such file or directory"},
        {"missing", Fault::missing, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_unblocked(dir / c.name, 100, dir / "fifo");
        EXPECT_EQ(r.fault, c.fault);
        EXPECT_EQ(c.fault == Fault::none ? r.bytes : r.error, c.bytes_or_error);
        if (c.fault != Fault::none) {
            EXPECT_TRUE(r.bytes.empty());
        }
    }
}

// A process that has ended, and its id.
pid_t ended_process() {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST_F(FsTest, LeftoversOfEndedWritersAreRemovedAndLiveOnesKept) {
    const std::string dead = std::to_string(ended_process());
    const std::string live = std::to_string(::getppid());
    const std::string own = std::to_string(::getpid());
    const std::vector<std::string> removed = {
        "settings.json.tmp." + dead + "-0",
        "auth_token.dat.tmp." + dead + "-17",
        ".manifest-cache.json.tmp." + dead + "-3",
    };
    const std::vector<std::string> kept = {
        "settings.json",
        "settings.json.tmp." + live + "-0",  // a process that runs: a save under way
        "settings.json.tmp." + own + "-2",
        "settings.json.tmp",                 // not the writer's own pattern
        "settings.json.tmp." + dead,
        "settings.json.tmp." + dead + "-",
        "settings.json.tmp.0" + dead + "-1",
        "settings.json.tmp." + dead + "-1x",
        "settings.json.tmp.0-1",
        ".tmp." + dead + "-1",
        ".tmp-m.zip",
        "data_protection.key.tmp-" + dead,
    };
    for (const auto& name : removed) write(dir / name, "left");
    for (const auto& name : kept) write(dir / name, "kept");
    fs::create_symlink("/nonexistent", dir / ("refresh_token.dat.tmp." + dead + "-1"));
    fs::create_directory(dir / ("folder.tmp." + dead + "-1"));  // a folder is never the writer's

    auto gone = util::remove_replace_leftovers(dir);
    std::vector<std::string> gone_names;
    for (const auto& p : gone) gone_names.push_back(p.filename());
    std::sort(gone_names.begin(), gone_names.end());
    std::vector<std::string> expected = removed;
    expected.push_back("refresh_token.dat.tmp." + dead + "-1");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(gone_names, expected);
    for (const auto& name : removed) EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;
    EXPECT_TRUE(fs::is_directory(dir / ("folder.tmp." + dead + "-1")));
    EXPECT_TRUE(util::remove_replace_leftovers(dir / "missing").empty());
}

}  // namespace
