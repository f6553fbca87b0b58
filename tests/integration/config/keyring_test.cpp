// Token storage against the real Secret Service of the private desktop (gnome-keyring on a
// private D-Bus), and the key-file fallback when no Secret Service answers.
#include "config/store.hpp"
#include "config/tokens.hpp"
#include "platform/secrets.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A fresh APPDATA for one test; the real credential store stays in place.
class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs scripts/with-desktop";
        std::string tmpl = (fs::temp_directory_path() / "tessivane-keyring-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        ::setenv("APPDATA", root.c_str(), 1);
        ::unsetenv("TESSIVANE_AUTH_TOKEN_FILE");
        ::unsetenv("TESSIVANE_REFRESH_TOKEN_FILE");
        store = secrets::secret_service_store();
        ASSERT_TRUE(store->available());
        (void)store->remove("com.tessivane.desktop", "auth_token");
        (void)store->remove("com.tessivane.desktop", "refresh_token");
    }
    void TearDown() override {
        std::error_code ec;
        if (!root.empty()) fs::remove_all(root, ec);
    }
    std::optional<std::string> entry(const char* name) {
        auto r = store->read("com.tessivane.desktop", name);
        return r.ok() ? *r : std::nullopt;
    }
    fs::path app() const { return root / "com.tessivane.desktop"; }
    fs::path auth() const { return app() / "config" / "auth_token.dat"; }

    fs::path root;
    std::unique_ptr<secrets::Store> store;
};

TEST_F(Keyring, StoreLoadClearThroughTheSecretService) {
    ASSERT_TRUE(config::set_auth_token("kr-access").ok());
    ASSERT_TRUE(config::store_refresh_token("kr-refresh").ok());
    EXPECT_EQ(entry("auth_token"), "kr-access");
    EXPECT_EQ(entry("refresh_token"), "kr-refresh");
    EXPECT_TRUE(entry("data_protection_key").has_value());
    EXPECT_FALSE(fs::exists(app() / "config" / "data_protection.key"));
    EXPECT_EQ(config::load_auth_token(), "kr-access");
    EXPECT_EQ(config::load_refresh_token(), "kr-refresh");
    EXPECT_EQ(mode_of(app()), 0700u);
    EXPECT_EQ(mode_of(app() / "config"), 0700u);
    EXPECT_EQ(mode_of(auth()), 0600u);

    ASSERT_TRUE(config::set_auth_token("").ok());
    ASSERT_TRUE(config::store_refresh_token("").ok());
    EXPECT_EQ(entry("auth_token"), std::nullopt);
    EXPECT_EQ(entry("refresh_token"), std::nullopt);
    EXPECT_EQ(config::load_auth_token(), "");
    EXPECT_EQ(config::load_refresh_token(), "");
    std::string log = slurp(app() / "logs" / "desktop.log");
    EXPECT_EQ(log.find("kr-access"), std::string::npos);
    EXPECT_EQ(log.find("kr-refresh"), std::string::npos);
}

TEST_F(Keyring, TamperedOrEmptyFileFallsBackToTheMirror) {
    ASSERT_TRUE(config::set_auth_token("mirror-me").ok());
    std::string blob = slurp(auth());
    blob.back() ^= 0x40;
    std::ofstream(auth(), std::ios::binary | std::ios::trunc) << blob;
    EXPECT_EQ(config::load_auth_token(), "mirror-me");
    std::ofstream(auth(), std::ios::binary | std::ios::trunc).flush();
    EXPECT_EQ(config::load_auth_token(), "mirror-me");
    ASSERT_TRUE(config::set_auth_token("").ok());
}

TEST_F(Keyring, LegacyTokenMigratesIntoSecureStorage) {
    fs::create_directories(app() / "config");
    std::ofstream(app() / "config" / "settings.json")
        << R"({"language":"en","overlay":true,"provider":"none","audio":{"input_device":"","output_device":""},)"
           R"("ipc":{"url":"ws://127.0.0.1:8765"},"auth_token":"legacy-kr"})";
    config::load_settings();
    EXPECT_EQ(config::load_auth_token(), "legacy-kr");
    EXPECT_EQ(entry("auth_token"), "legacy-kr");
    EXPECT_EQ(slurp(app() / "config" / "settings.json").find("auth_token"), std::string::npos);
    ASSERT_TRUE(config::set_auth_token("").ok());
}

// The real store, except that deleting an entry fails.
class UndeletableStore : public secrets::Store {
public:
    explicit UndeletableStore(secrets::Store& real) : real_(real) {}
    bool available() override { return real_.available(); }
    util::Result<std::optional<std::string>> read(std::string_view s, std::string_view e) override { return real_.read(s, e); }
    util::Status write(std::string_view s, std::string_view e, std::string_view v) override { return real_.write(s, e, v); }
    util::Result<bool> remove(std::string_view, std::string_view) override { return util::err("delete refused"); }

private:
    secrets::Store& real_;
};

TEST_F(Keyring, ClearFailsWhenTheMirrorEntryCannotBeRemoved) {
    UndeletableStore undeletable(*store);
    config::set_credential_store(&undeletable);
    ASSERT_TRUE(config::set_auth_token("sticky").ok());
    auto r = config::set_auth_token("");
    config::set_credential_store(nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "failed to remove keyring entry auth_token: delete refused");
    EXPECT_EQ(config::load_auth_token(), "sticky");  // a failed clear changes nothing
    ASSERT_TRUE(config::set_auth_token("").ok());
    EXPECT_EQ(config::load_auth_token(), "");
}

// Runs only inside the child started by KeyFileWhenNoSecretServiceAnswers.
TEST(NoSecretServiceChild, Body) {
    if (!std::getenv("TESSIVANE_TEST_NO_SECRET_SERVICE")) GTEST_SKIP() << "runs as a child process only";
    ASSERT_FALSE(secrets::secret_service_store()->available());
    ASSERT_TRUE(config::set_auth_token("offline").ok());
    ASSERT_EQ(config::load_auth_token(), "offline");
    ASSERT_TRUE(config::set_auth_token("").ok());  // no store to clear: no error
    ASSERT_EQ(config::load_auth_token(), "");
}

TEST_F(Keyring, KeyFileWhenNoSecretServiceAnswers) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) env_text.emplace_back(*e);
    env_text.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
    env_text.push_back("TESSIVANE_TEST_NO_SECRET_SERVICE=1");
    std::vector<char*> envp;
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=NoSecretServiceChild.Body";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    auto key = app() / "config" / "data_protection.key";
    EXPECT_TRUE(fs::exists(key));
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mode_of(app()), 0700u);
    std::string log = slurp(app() / "logs" / "desktop.log");
    const std::string line = "the data protection key is kept in " + key.string();
    size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(line, first + 1), std::string::npos);  // one line
    EXPECT_EQ(log.find("offline"), std::string::npos);
}

}  // namespace
