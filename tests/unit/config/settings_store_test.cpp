// The settings store on a sandboxed application folder: first start, quarantine, unreadable
// files, the overlay clamp, the legacy token, save failures and the style cache.
#include "config/store.hpp"
#include "config/updaters.hpp"
#include "config/tokens.hpp"
#include "support/config_sandbox.hpp"
#include "support/skip.hpp"
#include "util/time.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <regex>

namespace {

namespace fs = std::filesystem;

// Only the nine permission bits are kept, so the result compares directly with 0600 or 0700. A
// path that cannot be examined gives 0, which makes such a comparison fail.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// The error code keeps the iterator from throwing when the folder cannot be opened; the list is
// then empty. The folder is walked in no set order, so callers should rely on the count or on a
// single entry.
std::vector<fs::path> corrupt_copies(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.path().filename().string().rfind("settings.json.corrupt-", 0) == 0) out.push_back(e.path());
    return out;
}

// The test framework builds a new fixture for each test, so each one starts with its own sandbox.
// Tests put files at path() before the first load, since loading reads that place and may write to
// it.
class SettingsStore : public ::testing::Test {
protected:
    test::ConfigSandbox box;
    fs::path path() const { return box.app_dir() / "config" / "settings.json"; }
    std::string default_text() const { return *config::settings_to_text(config::Settings{}); }
};

TEST_F(SettingsStore, FirstStartSavesDefaultsAndLogsInOrder) {
    // No file exists yet, so one load has to both return the defaults and save them.
    EXPECT_EQ(config::load_settings(), config::Settings{});
    EXPECT_EQ(box.read(path()), default_text());
    std::string log = box.log_text();
    // Each message is looked up by its first offset in the log text, so comparing two offsets
    // compares the order in which they were written: loading, read failure, fallback, save start,
    // save ok.
    auto at = [&](const std::string& s) { return log.find(s); };
    auto p = path().string();
    ASSERT_NE(at("loading from " + p), std::string::npos) << log;
    EXPECT_LT(at("loading from " + p), at("read " + p + " failed ("));
    EXPECT_LT(at("read " + p + " failed ("), at("), falling back to defaults"));
    EXPECT_LT(at("falling back to defaults"), at("save start: path=" + p));
    EXPECT_LT(at("save start: path="), at("save ok"));
    // Both folders and the file are open to their owner alone, since settings can hold private
    // values such as an old token.
    EXPECT_EQ(mode_of(box.app_dir()), 0700u);
    EXPECT_EQ(mode_of(box.app_dir() / "config"), 0700u);
    EXPECT_EQ(mode_of(path()), 0600u);
}

TEST_F(SettingsStore, UnparsableFileIsSetAsideOnce) {
    // A lone brace is valid UTF-8 but unfinished JSON, so the parsing step is what fails. The
    // wider mode 0644 is set so that the 0600 expected of the copy must come from the quarantine.
    box.write(path(), "{");
    ::chmod(path().c_str(), 0644);
    // The copy's name ends in the time in milliseconds, so a reading taken before the load is a
    // lower bound for it.
    auto before = util::unix_millis();
    EXPECT_EQ(config::load_settings(), config::Settings{});
    auto copies = corrupt_copies(path().parent_path());
    ASSERT_EQ(copies.size(), 1u);
    auto ms = std::stoull(copies[0].filename().string().substr(std::string("settings.json.corrupt-").size()));
    EXPECT_GE(ms, before);
    // The copy holds the user's original bytes, while defaults take the place of the settings
    // file.
    EXPECT_EQ(box.read(copies[0]), "{");
    EXPECT_EQ(mode_of(copies[0]), 0600u);
    EXPECT_EQ(box.read(path()), default_text());
    EXPECT_NE(box.log_text().find("quarantining to " + copies[0].string()), std::string::npos);

    // The first load left a valid file behind, so a second one must neither set it aside nor
    // change it.
    config::load_settings();
    EXPECT_EQ(corrupt_copies(path().parent_path()).size(), 1u);
    EXPECT_EQ(box.read(path()), default_text());
}

TEST_F(SettingsStore, FileThatIsNotUtf8IsSetAside) {
    // The byte 0xFF cannot occur in UTF-8. Such a file gets the same treatment as broken JSON.
    box.write(path(), "{\"language\":\"\xff\"}");
    config::load_settings();
    EXPECT_EQ(corrupt_copies(path().parent_path()).size(), 1u);
    EXPECT_EQ(box.read(path()), default_text());
}

TEST_F(SettingsStore, ParseErrorInLogNamesNoContent) {
    // The key is the last thing read before the text breaks off, so an error that quoted its
    // surroundings would put it in the log.
    box.write(path(), R"({"language":"en","overlay":true,"provider":"none","audio":{"input_device":"sk-live-123")");
    config::load_settings();
    std::string log = box.log_text();
    EXPECT_NE(log.find("byte"), std::string::npos);
    EXPECT_EQ(log.find("sk-live-123"), std::string::npos);
}

TEST_F(SettingsStore, UnreadableFileGivesDefaultsAndIsNotOverwritten) {
    fs::create_directories(path());  // a folder in the file's place cannot be read as a file
    box.write(path() / "keep", "x");
    // The defaults are returned but not saved. Unlike a file that was read and found broken, one
    // that could not be read may still hold good settings, so it is neither replaced nor set
    // aside.
    EXPECT_EQ(config::load_settings(), config::Settings{});
    EXPECT_TRUE(fs::is_directory(path()));
    EXPECT_EQ(box.log_text().find("save start"), std::string::npos);
    EXPECT_TRUE(corrupt_copies(path().parent_path()).empty());
    // An updater changes one field of the stored record. With that record unreadable it would
    // write defaults plus the one change over the user's settings, so it must refuse.
    auto r = config::save_capture_mode("microphone");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("settings file " + path().string() + " cannot be read (", 0), 0u) << r.error();

    fs::remove_all(path());  // once readable again, saves work
    EXPECT_TRUE(config::save_capture_mode("microphone").ok());
}

TEST_F(SettingsStore, FailedQuarantineKeepsTheBadFile) {
    box.write(path(), "{");
    // Folders under the quarantine names of the coming seconds make the rename fail: made until
    // they are 2 s ahead of the clock (a busy machine makes them slower), or for at most 60 s.
    const std::string prefix = (path().parent_path() / "settings.json.corrupt-").string();
    const std::uint64_t give_up = util::unix_millis() + 60000;
    // Each pass takes the next millisecond as a name and the loop ends once that name is 2000 ms
    // ahead of the clock. A name that exists already makes mkdir fail, which does no harm.
    for (std::uint64_t ms = util::unix_millis(); ms < util::unix_millis() + 2000 && ms < give_up; ++ms) {
        // When making folders falls behind the clock, names already in the past are of no use, so
        // the counter jumps forward to the present.
        ms = std::max(ms, util::unix_millis());
        ::mkdir((prefix + std::to_string(ms)).c_str(), 0700);
    }
    EXPECT_EQ(config::load_settings(), config::Settings{});
    const std::string log = box.log_text();
    std::smatch tried;
    // The quarantine name depends on the moment of the load, so it is taken from the log instead
    // of being computed here.
    ASSERT_TRUE(std::regex_search(log, tried, std::regex("quarantining to (\\S+) and falling back"))) << log;
    if (!fs::is_directory(tried.str(1))) {
        // The clock outran the folders: the bad file was set aside instead, and nothing is lost.
        EXPECT_EQ(box.read(tried.str(1)), "{");
        std::printf("the quarantine names could not be blocked ahead of the clock; its failure went unchecked\n");
        return;
    }
    // With the rename failed, the bad file is the only copy of the user's settings. Saving
    // defaults now would destroy it.
    EXPECT_EQ(box.read(path()), "{");
    EXPECT_NE(box.log_text().find("quarantine of " + path().string() + " failed"), std::string::npos);
    auto r = config::save_window_locked(true);  // an updater does not replace it either
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "settings file " + path().string() + " could not be set aside; not overwriting it");
    EXPECT_EQ(box.read(path()), "{");
}

TEST_F(SettingsStore, OverlaySizeIsClampedAndSaved) {
    auto s = config::Settings{};
    // The pair is width and height. A width of 100 is raised to 320 and a height of 1000 is
    // lowered to 400, so one value tests the lower bound and the other the upper.
    s.subtitle_window = {100, 1000};
    box.write(path(), *config::settings_to_text(s));
    auto loaded = config::load_settings();
    EXPECT_EQ(loaded.subtitle_window, (config::SubtitleWindow{320, 400}));
    // The file is parsed again because the clamped size must be saved as well as returned.
    EXPECT_EQ(config::parse_settings(box.read(path()))->subtitle_window, (config::SubtitleWindow{320, 400}));
}

// Every read logs the stored token's length; the secret storage is asked again only when the token
// file changed, here or in another process.
TEST_F(SettingsStore, EveryReadLogsTheTokenLengthAskingTheSecretStorageOnlyWhenTheTokenChanged) {
    // Returns the logged lengths in order, looking only at the log from the given offset on, so
    // that a later phase of the test ignores the lines of an earlier one.
    auto lengths_logged = [&](std::size_t from) {
        std::vector<std::string> out;
        static const std::regex line("loaded auth_token_len=(\\d+) from secure storage");
        // The iterator refers to this text while it runs, so the text needs a variable that
        // outlives the loop.
        auto text = box.log_text().substr(from);
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) out.push_back((*it)[1]);
        return out;
    };
    box.write(path(), default_text());
    box.store.put("auth_token", "from-keyring");  // no token file: the secret storage holds it
    for (int i = 0; i < 4; ++i) config::load_settings();
    // "from-keyring" has 12 characters. Four loads log it four times, yet the storage is read
    // once, so the other three must use a remembered value.
    EXPECT_EQ(lengths_logged(0), std::vector<std::string>(4, "12"));
    EXPECT_EQ(box.store.reads("auth_token"), 1);

    auto mark = box.log_text().size();
    ASSERT_TRUE(config::set_auth_token("stored-here").ok());
    config::load_settings();
    config::load_settings();
    // Another process replaces the token file.
    ASSERT_TRUE(config::write_protected_file(config::auth_token_path(), "another-process").ok());
    // The protected file was written directly, without set_auth_token, so this process was not
    // told of the change. The load has to notice it from the file: 15 characters now instead of
    // the 11 of "stored-here".
    config::load_settings();
    config::load_settings();
    ASSERT_TRUE(config::set_auth_token("").ok());
    config::load_settings();
    EXPECT_EQ(lengths_logged(mark), (std::vector<std::string>{"11", "11", "15", "15", "0"}));
}

TEST_F(SettingsStore, LegacyTokenMigratesOnce) {
    auto s = config::Settings{};
    // The writer puts extra keys at the top level, which gives a settings file with the token in
    // it in plain text.
    s.extra["auth_token"] = "legacy-token-value";
    box.write(path(), *config::settings_to_text(s));
    config::load_settings();
    // After the move the token is in the protected file and in the secret storage, and gone from
    // the settings file. The log gives its length, 18, but not the token.
    EXPECT_EQ(config::load_auth_token(), "legacy-token-value");
    EXPECT_EQ(box.store.get("auth_token"), "legacy-token-value");
    EXPECT_EQ(box.read(path()).find("auth_token"), std::string::npos);
    std::string log = box.log_text();
    EXPECT_NE(log.find("migrating auth_token from settings.json to secure storage (len=18)"), std::string::npos);
    EXPECT_EQ(log.find("legacy-token-value"), std::string::npos);

    config::load_settings();
    std::string again = box.log_text();
    // Searching from the old end of the log looks only at what the second load wrote.
    EXPECT_EQ(again.find("migrating", log.size()), std::string::npos);
    EXPECT_NE(again.find("loaded auth_token_len=18 from secure storage", log.size()), std::string::npos);
}

TEST_F(SettingsStore, EmptyLegacyTokenStaysAndIsNotMigrated) {
    auto s = config::Settings{};
    s.extra["auth_token"] = "";
    box.write(path(), *config::settings_to_text(s));
    // An empty value holds no token to move, so the member stays in the file untouched and no
    // migration is logged.
    config::load_settings();
    EXPECT_NE(box.read(path()).find("\"auth_token\": \"\""), std::string::npos);
    EXPECT_EQ(box.log_text().find("migrating"), std::string::npos);
}

TEST_F(SettingsStore, FailedRenameKeepsFileAndCache) {
    // write_settings_file is called with the settings lock held, here and below. The guard is
    // released after the first write because the second takes the lock anew.
    auto guard = config::lock_settings();
    config::Settings s;
    s.subtitle_style.font_size = 40;
    ASSERT_TRUE(config::write_settings_file(s).ok());
    guard.unlock();
    // A successful write also updates the cached style; this value of 40 is the baseline for the
    // failure below.
    EXPECT_EQ(config::cached_subtitle_style().font_size, 40u);

    std::string before = box.read(path());
    fs::remove(path());
    fs::create_directories(path() / "blocker");  // rename onto a non-empty folder fails
    // The size must differ from the cached 40, or a cache updated in spite of the failed write
    // would go unnoticed.
    s.subtitle_style.font_size = 50;
    // The lambda limits the lock to this one write, so it is released before the checks.
    auto r = [&] {
        auto again = config::lock_settings();
        return config::write_settings_file(s);
    }();
    ASSERT_FALSE(r.ok());
    // The temporary name ends in two numbers, as in settings.json.tmp.12-3. They vary between
    // runs, so the message is matched by a pattern.
    EXPECT_TRUE(std::regex_search(r.error(), std::regex("^failed to rename " + path().string() +
                                                        R"(\.tmp\.[0-9]+-[0-9]+ -> )" + path().string() + ": ")))
        << r.error();
    EXPECT_EQ(config::cached_subtitle_style().font_size, 40u);
    for (const auto& e : fs::directory_iterator(path().parent_path()))  // the temporary file is gone
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(SettingsPaths, ProjectRootIsTheNearestFolderWithTheBackend) {
    fs::path source = TESSIVANE_SOURCE_DIR;
    // The search for the project root depends on this folder, so without it there is nothing to
    // compare and the test is skipped.
    if (!fs::is_directory(source / "backend" / "python")) SKIP_MISSING() << "no backend/python in the source tree";
    // Both sides are normalised first, so a symbolic link or a relative part in either path does
    // not count as a difference.
    EXPECT_EQ(fs::weakly_canonical(config::project_root()), fs::weakly_canonical(source));
}

TEST(SettingsPaths, AppDataRules) {
    test::ConfigSandbox box;
    EXPECT_EQ(config::app_data_dir(), box.root() / "com.tessivane.desktop");
    EXPECT_EQ(config::settings_path(), box.root() / "com.tessivane.desktop" / "config" / "settings.json");
    auto data = config::data_dir();
    // The folder must exist by the time data_dir returns, so callers can write into it at once.
    EXPECT_TRUE(fs::is_directory(data));
    EXPECT_EQ(data, box.app_dir() / "data");

    ::setenv("APPDATA", "", 1);
    // An APPDATA that is set but empty is still used, which leaves a relative path made of the
    // folder name alone. Only an unset one passes the choice on to XDG_CONFIG_HOME.
    EXPECT_EQ(config::app_data_dir(), fs::path("com.tessivane.desktop"));
    ::unsetenv("APPDATA");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because setenv may invalidate the pointer from getenv. After that the
    // pointer serves only to tell set from unset.
    std::string saved = xdg ? xdg : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/xdg-test", 1);
    EXPECT_EQ(config::app_data_dir(), fs::path("/tmp/xdg-test/com.tessivane.desktop"));
    // The environment belongs to the whole process, so later tests would see the change. A
    // variable that was unset is unset again, not left empty.
    if (xdg) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
