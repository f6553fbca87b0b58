// Loads and saves against hostile files: a FIFO, a device or a huge file in the settings file's
// place, links planted at the temporary names, a settings file kept elsewhere through a link,
// patches nested too deep for the reader, a loose application folder.
#include "config/commands.hpp"
#include "config/log.hpp"
#include "config/store.hpp"
#include "config/updaters.hpp"
#include "support/config_sandbox.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string nest(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

class HostileFiles : public ::testing::Test {
protected:
    test::ConfigSandbox box;
    fs::path path() const { return box.app_dir() / "config" / "settings.json"; }
    std::vector<std::string> leftovers(const fs::path& dir) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().find(".tmp") != std::string::npos ||
                e.path().filename().string().find(".corrupt-") != std::string::npos)
                out.push_back(e.path().filename());
        return out;
    }
};

// Runs `load` on a thread of its own; should it block on the FIFO, the FIFO's other end is opened
// after a generous wait so that the test fails instead of hanging.
template <typename F>
auto without_hanging(F load, const fs::path& fifo) {
    auto done = std::async(std::launch::async, load);
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the load blocked on " << fifo;
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    }
    return done.get();
}

// What cannot be read as settings at all is never read: it is set aside like a file that does not
// parse, and the defaults take its place.
TEST(HostileSettingsFiles, WhatIsNoFileIsSetAsideUnread) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string why;
        fs::file_type set_aside_as;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "is a FIFO, not a regular file", fs::file_type::fifo},
        {"/dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "is a character device, not a regular file", fs::file_type::symlink},
        {"sparse 4 GiB",
         [](const fs::path& p) {
             std::ofstream(p).close();
             fs::resize_file(p, 4ull << 30);
         },
         "is larger than 4194304 bytes", fs::file_type::regular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ConfigSandbox own;
        const fs::path file = own.app_dir() / "config" / "settings.json";
        fs::create_directories(file.parent_path());
        c.make(file);
        EXPECT_EQ(without_hanging([] { return config::load_settings(); }, file), config::Settings{});
        const std::string log = own.log_text();
        EXPECT_NE(log.find("read " + file.string() + " failed (" + c.why + "); quarantining to " + file.string() +
                           ".corrupt-"),
                  std::string::npos)
            << log;
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(file.parent_path()))
            if (e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0) aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(fs::symlink_status(aside[0]).type(), c.set_aside_as);
        EXPECT_EQ(own.read(file), *config::settings_to_text(config::Settings{}));
        EXPECT_TRUE(config::save_window_locked(true).ok());
    }
}

TEST_F(HostileFiles, LinksAtTheTemporaryNamesAreNeverWrittenThrough) {
    config::load_settings();
    fs::path victim = box.root() / "victim.txt";
    box.write(victim, "victim");
    // The old fixed name and every other name this process would try: whichever of the next
    // two saves comes first, one of them meets a link.
    fs::create_symlink(victim, path().string() + ".tmp");
    for (int n = 0; n < 2000; n += 2)
        fs::create_symlink(victim, path().string() + ".tmp." + std::to_string(::getpid()) + "-" + std::to_string(n));

    ASSERT_TRUE(config::save_window_locked(true).ok());
    ASSERT_TRUE(config::save_capture_mode("microphone").ok());
    EXPECT_EQ(box.read(victim), "victim");
    EXPECT_TRUE(fs::is_symlink(path().string() + ".tmp"));
    auto s = *config::parse_settings(box.read(path()));
    EXPECT_TRUE(s.window_locked);
    EXPECT_EQ(s.audio.capture_mode, "microphone");
}

TEST_F(HostileFiles, LinkedSettingsFileStaysALink) {
    fs::path dotfiles = box.root() / "dotfiles";
    fs::create_directories(dotfiles);
    fs::create_directories(path().parent_path());
    box.write(dotfiles / "settings.json", *config::settings_to_text(config::Settings{}));
    fs::create_symlink("../../dotfiles/settings.json", path());

    ASSERT_TRUE(config::save_window_locked(true).ok());
    EXPECT_TRUE(fs::is_symlink(path()));
    EXPECT_EQ(fs::read_symlink(path()), "../../dotfiles/settings.json");
    EXPECT_TRUE(config::parse_settings(box.read(dotfiles / "settings.json"))->window_locked);
    EXPECT_TRUE(leftovers(dotfiles).empty());
    EXPECT_TRUE(leftovers(path().parent_path()).empty());

    fs::remove(dotfiles / "settings.json");  // dangling: read as defaults, never replaced
    EXPECT_FALSE(config::save_window_locked(false).ok());
    EXPECT_TRUE(fs::is_symlink(path()));
    EXPECT_FALSE(fs::exists(dotfiles / "settings.json"));
}

TEST_F(HostileFiles, PatchesTooDeepForTheReaderAreRefusedBeforeAnyWrite) {
    const std::string refused = "settings nested deeper than 127 levels cannot be saved";
    struct Case {
        std::string patch;
        std::string error;  // empty: saved, and the next load reads it back
    };
    const Case cases[] = {
        {R"({"theme":)" + nest(126) + "}", ""},
        {R"({"theme":)" + nest(129) + "}", refused},
        {R"({"asr":{"vad":)" + nest(128) + "}}", refused},
        {R"({"theme":)" + nest(60000) + "}", refused},
        // The flat translation form stores its provider object one level deeper than it came.
        {R"({"provider":"x","x":{"a":)" + nest(125) + "}}",
         "failed to serialize settings: section translation nests deeper than 127 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch.substr(0, 40));
        config::load_settings();
        std::string before = box.read(path());
        auto st = config::save_settings(json::parse(c.patch));
        if (c.error.empty()) {
            ASSERT_TRUE(st.ok()) << st.error();
            EXPECT_EQ(config::load_settings().extra.at("theme"), json::parse(nest(126)));
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error(), c.error);
            EXPECT_EQ(box.read(path()), before);
        }
        EXPECT_TRUE(leftovers(path().parent_path()).empty());
    }
}

TEST_F(HostileFiles, ExistingApplicationFolderIsTightened) {
    fs::create_directories(box.app_dir() / "logs");
    ::chmod(box.app_dir().c_str(), 0755);
    config::log_info("TEST", "first record");
    struct stat st {};
    ASSERT_EQ(::stat(box.app_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    ::chmod(box.app_dir().c_str(), 0775);
    config::load_settings();
    ASSERT_EQ(::stat(box.app_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
