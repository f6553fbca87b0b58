// The file helpers against what may lie at a path: bounded reads of FIFOs, devices and oversized
// files.
#include "util/fs.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>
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
        if (c.fault != Fault::none) EXPECT_TRUE(r.bytes.empty());
    }
}

}  // namespace
