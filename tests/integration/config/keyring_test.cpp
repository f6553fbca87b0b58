// Token storage against the real Secret Service of the private desktop (gnome-keyring on a
// private D-Bus), the key-file fallback when no Secret Service answers, and a keyring of its own
// whose collection is locked and whose unlock is refused.
#include "config/store.hpp"
#include "config/tokens.hpp"
#include "platform/secrets.hpp"
#include "support/skip.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <fstream>
#include <sstream>

// Stores, loads and clears tokens through the config functions, then checks the outcome in the
// files under APPDATA, the keyring entries and the log. The Keyring fixture gives each test a
// fresh APPDATA but works on the desktop's own credential store, whose token entries SetUp
// removes. Cases that need another session bus start this same binary again with a filter for one
// child test, which an environment variable switches on. Parent and child share APPDATA, so the
// parent can check what the child left there. PrivateKeyring supplies the bus and the daemon for
// the locked case.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Gives the permission bits without the file type, and 0 when stat fails, so a missing file cannot
// match 0600 or 0700.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A file that cannot be opened reads as empty text and raises no error.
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
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) SKIP_MISSING() << "needs scripts/with-desktop";
        // mkdtemp replaces the X characters in this very buffer, so the string has to be writable
        // and goes to root only after the call.
        std::string tmpl = (fs::temp_directory_path() / "tessivane-keyring-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        ::setenv("APPDATA", root.c_str(), 1);
        ::unsetenv("TESSIVANE_AUTH_TOKEN_FILE");
        ::unsetenv("TESSIVANE_REFRESH_TOKEN_FILE");
        // The store outlives each test, so token entries left by an earlier run are removed before
        // the body starts. The results of the removals are dropped, since there may be nothing to
        // remove.
        store = secrets::secret_service_store();
        ASSERT_TRUE(store->available());
        (void)store->remove("com.tessivane.desktop", "auth_token");
        (void)store->remove("com.tessivane.desktop", "refresh_token");
    }
    void TearDown() override {
        std::error_code ec;
        // TearDown also runs after SetUp has skipped or failed; root may then still be empty, and
        // there is no folder to remove.
        if (!root.empty()) fs::remove_all(root, ec);
    }
    // Reads the store directly, past the config functions. A failed read and a missing entry both
    // come back as nullopt.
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
    // With a keyring at hand the data protection key is an entry there, and no key file may appear
    // beside the tokens.
    EXPECT_TRUE(entry("data_protection_key").has_value());
    EXPECT_FALSE(fs::exists(app() / "config" / "data_protection.key"));
    EXPECT_EQ(config::load_auth_token(), "kr-access");
    EXPECT_EQ(config::load_refresh_token(), "kr-refresh");
    EXPECT_EQ(mode_of(app()), 0700u);
    EXPECT_EQ(mode_of(app() / "config"), 0700u);
    EXPECT_EQ(mode_of(auth()), 0600u);

    // Storing an empty token is the way to clear it: the keyring entry goes, and a later load
    // gives empty text.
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
    // One flipped bit in the last byte keeps the file's length, so only a check of the content can
    // tell that it changed.
    blob.back() ^= 0x40;
    std::ofstream(auth(), std::ios::binary | std::ios::trunc) << blob;
    EXPECT_EQ(config::load_auth_token(), "mirror-me");
    // Opening with trunc is enough to empty the file; the token must then come from the keyring
    // entry again.
    std::ofstream(auth(), std::ios::binary | std::ios::trunc).flush();
    EXPECT_EQ(config::load_auth_token(), "mirror-me");
    ASSERT_TRUE(config::set_auth_token("").ok());
}

TEST_F(Keyring, LegacyTokenMigratesIntoSecureStorage) {
    fs::create_directories(app() / "config");
    std::ofstream(app() / "config" / "settings.json")
        << R"({"language":"en","overlay":true,"provider":"none","audio":{"input_device":"","output_device":""},)"
           R"("ipc":{"url":"ws://127.0.0.1:8765"},"auth_token":"legacy-kr"})";
    // The returned settings are not used. The checks below look at what loading leaves behind: the
    // token can be loaded, it has a keyring entry, and settings.json no longer names it.
    config::load_settings();
    EXPECT_EQ(config::load_auth_token(), "legacy-kr");
    EXPECT_EQ(entry("auth_token"), "legacy-kr");
    EXPECT_EQ(slurp(app() / "config" / "settings.json").find("auth_token"), std::string::npos);
    ASSERT_TRUE(config::set_auth_token("").ok());
}

// The real store, except that deleting an entry fails.
class UndeletableStore : public secrets::Store {
public:
    // Keeps only a reference, so the real store must outlive this object.
    explicit UndeletableStore(secrets::Store& real) : real_(real) {}
    bool available() override { return real_.available(); }
    util::Result<std::optional<std::string>> read(std::string_view s, std::string_view e) override { return real_.read(s, e); }
    util::Status write(std::string_view s, std::string_view e, std::string_view v) override { return real_.write(s, e, v); }
    // Fails without asking the real store, so the entry is still there afterwards.
    util::Result<bool> remove(std::string_view, std::string_view) override { return util::err("delete refused"); }

private:
    secrets::Store& real_;
};

TEST_F(Keyring, ClearFailsWhenTheMirrorEntryCannotBeRemoved) {
    UndeletableStore undeletable(*store);
    config::set_credential_store(&undeletable);
    ASSERT_TRUE(config::set_auth_token("sticky").ok());
    auto r = config::set_auth_token("");
    // Takes the wrapper out before r is checked: a failed ASSERT returns at once, and undeletable
    // is a local object that config must not keep pointing to. The clear at the end also needs a
    // store that can delete.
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
    // rfind with position 0 matches only at the start of the string. The inherited address is left
    // out because two entries of one name would leave it open which one the child sees.
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("DBUS_SESSION_BUS_ADDRESS=", 0) != 0) env_text.emplace_back(*e);
    env_text.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string());
    env_text.push_back("TESSIVANE_TEST_NO_SECRET_SERVICE=1");
    std::vector<char*> envp;
    // These pointers lead into the strings of env_text, so nothing may be added to it from here
    // on.
    for (auto& s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    // The child is this same test binary. It inherits the APPDATA set in SetUp, which is why its
    // key file and log can be checked below.
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=NoSecretServiceChild.Body";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // A failed ASSERT in the child reaches this process only as a nonzero exit status.
    EXPECT_EQ(WEXITSTATUS(status), 0);

    auto key = app() / "config" / "data_protection.key";
    EXPECT_TRUE(fs::exists(key));
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mode_of(app()), 0700u);
    std::string log = slurp(app() / "logs" / "desktop.log");
    const std::string line = "the data protection key is kept in " + key.string();
    // The child makes several token calls, yet the notice may appear only once. The second search
    // starts one character past the first hit, so it would find a repeat.
    size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(log.find(line, first + 1), std::string::npos);  // one line
    EXPECT_EQ(log.find("offline"), std::string::npos);
}

// Spawns argv with the environment; the pid.
pid_t spawn_with(std::vector<std::string> argv, const std::vector<std::string>& env_text) {
    // posix_spawnp takes pointers to writable text, hence the private copies of both lists. They
    // need to last only until the call returns, as the child then has its own.
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env = env_text;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // The search through PATH lets callers name sh or dbus-daemon without a folder.
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
    return pid;
}

int wait_status(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This is the raw status: callers ask WIFEXITED first, because WEXITSTATUS means nothing for a
    // child that a signal ended.
    return status;
}

// A session bus of its own with gnome-keyring on it. The bus knows no services to activate, so
// no prompter can answer: an unlock request is refused, as a user who cancels the prompt does.
class PrivateKeyring {
public:
    PrivateKeyring() {
        std::string tmpl = (fs::temp_directory_path() / "tessivane-locked-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        fs::create_directories(dir_ / "home");
        fs::create_directories(dir_ / "run");
        // A runtime directory is expected to be open to its owner alone.
        fs::permissions(dir_ / "run", fs::perms::owner_all);
        address_ = "unix:path=" + (dir_ / "run" / "bus").string();
        // The temporary stream closes at the end of this statement, so the configuration is
        // complete before the daemon reads it. It names no service directory, which is why the bus
        // has nothing to activate.
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>" << address_ << "</listen>"
               "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        // With --nofork the daemon stays the direct child, so bus_ is the process that the
        // destructor signals and reaps.
        bus_ = spawn_with({"dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"},
                          env());
        // The socket appears once the daemon listens; a client started sooner could not connect.
        // The wait ends after 100 rounds of 50 ms, about 5 s.
        for (int i = 0; i < 100 && !fs::exists(dir_ / "run" / "bus"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~PrivateKeyring() {
        // The keyring goes first, because stop_keyring still has to ask the bus who owns the
        // service name.
        stop_keyring();
        if (bus_ > 0) {
            ::kill(bus_, SIGTERM);
            wait_status(bus_);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Starts gnome-keyring, which creates or unlocks the login collection with the password.
    bool start_keyring() {
        // The daemon reads the password from standard input. It is the same at each start, so a
        // second start can unlock the collection that the first one created. keyring_ is the pid
        // of the shell started here, which need not be the daemon's.
        keyring_ = spawn_with({"sh", "-c", "printf 'pw\\n' | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
                              env());
        // A running process is not yet a usable service: only when the bus reports an owner for
        // the name can clients reach it.
        for (int i = 0; i < 100; ++i) {
            if (gdbus("org.freedesktop.DBus.NameHasOwner", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                      "org.freedesktop.secrets").find("true") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // gnome-keyring may hand the service to a process of its own: the bus name's owner goes too.
    void stop_keyring() {
        if (keyring_ <= 0) return;
        // The owner is looked up before any signal is sent, since the bus can name the process
        // only while it is connected.
        pid_t owner = 0;
        auto reply = gdbus("org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.secrets");
        // A reply such as (uint32 4242,) gives 4242. An error text does not match and leaves 0,
        // and then only keyring_ is stopped.
        std::sscanf(reply.c_str(), "(uint32 %d,)", &owner);
        ::kill(keyring_, SIGTERM);
        wait_status(keyring_);
        keyring_ = -1;
        if (owner <= 0) return;
        ::kill(owner, SIGTERM);
        // The owner may not be a child of this process, so waitpid cannot be relied on; its /proc
        // entry is watched instead, for about 5 s at most.
        for (int i = 0; i < 100 && fs::exists("/proc/" + std::to_string(owner)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The login collection as the service reports it: "true", "false" or an error text.
    std::string locked() {
        // The reply wraps the value, as in (<false>,), so callers search it for the word instead
        // of comparing the whole text.
        return gdbus("org.freedesktop.DBus.Properties.Get", "org.freedesktop.secrets",
                     "/org/freedesktop/secrets/collection/login", "org.freedesktop.Secret.Collection", "Locked");
    }
    // Stores an item, so that the login collection is written to disk as a user's would be.
    bool seed() {
        // secret-tool takes the secret from standard input, here the letter x. A pipeline ends
        // with the status of its last command, so the result is that of secret-tool.
        pid_t pid = spawn_with({"sh", "-c", "printf x | exec secret-tool store --label=seed service tessivane-seed account seed"}, env());
        int status = wait_status(pid);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    bool lock() {
        // The service answers with the objects it has locked, so the collection's path in the
        // reply shows that the lock took effect.
        return gdbus("org.freedesktop.Secret.Service.Lock", "org.freedesktop.secrets", "/org/freedesktop/secrets",
                     "['/org/freedesktop/secrets/collection/login']")
                   .find("collection/login") != std::string::npos;
    }
    // The environment of a process on this bus (and nothing else of the private desktop's).
    std::vector<std::string> env() const {
        std::vector<std::string> out;
        for (char** e = environ; *e; ++e) {
            std::string v(*e);
            // rfind gives 0 only for an entry that starts with the name, and 0 counts as false:
            // HOME=/x is dropped, while PATH=/bin gives npos and is kept.
            if (v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) && v.rfind("HOME=", 0) && v.rfind("XDG_RUNTIME_DIR=", 0))
                out.push_back(v);
        }
        out.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
        // The folder lasts as long as this object, so both daemon starts share one home and the
        // second can find what the first wrote there.
        out.push_back("HOME=" + (dir_ / "home").string());
        out.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
        return out;
    }

private:
    std::string gdbus(const std::string& method, const std::string& dest, const std::string& path,
                      const std::string& arg, const std::string& arg2 = "") {
        auto out = dir_ / "gdbus.out";
        // The word sh after the script fills $0, so $1 is the output file. After the shift, "$@"
        // starts with the destination and completes --dest. Errors go to the same file, so callers
        // get their text as the reply.
        std::vector<std::string> argv{"sh", "-c", "out=$1; shift; exec gdbus call --session --timeout 10 --dest \"$@\" > \"$out\" 2>&1",
                                      "sh", out.string(), dest, "--object-path", path, "--method", method, arg};
        // An empty string would still be passed on as one more method argument, so it is left out.
        if (!arg2.empty()) argv.push_back(arg2);
        pid_t pid = spawn_with(argv, env());
        wait_status(pid);
        return slurp(out);
    }

    fs::path dir_;
    std::string address_;
    // The value -1 marks a process that is not running, and the cleanup passes over it.
    pid_t bus_ = -1, keyring_ = -1;
};

// Runs only inside the children started by LockedKeyringRefusedThenUnlockedOnTheNextStart.
TEST(LockedKeyringChild, Body) {
    const char* step = std::getenv("TESSIVANE_TEST_LOCKED_STEP");
    if (!step) GTEST_SKIP() << "runs as a child process only";
    if (std::string(step) == "locked") {
        ASSERT_TRUE(config::set_auth_token("stored-while-locked").ok());
    }
    // Both steps end here. In the locked step the token was stored just above; in the unlocked
    // step it comes from an earlier process.
    ASSERT_EQ(config::load_auth_token(), "stored-while-locked");
}

TEST_F(Keyring, LockedKeyringRefusedThenUnlockedOnTheNextStart) {
    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.start_keyring());
    ASSERT_TRUE(keyring.seed());
    ASSERT_TRUE(keyring.lock());
    // The private bus brings its own home, but the child must work in this test's APPDATA, where
    // the key file and the log are checked.
    auto run = [&](const char* step) {
        auto env = keyring.env();
        env.push_back("APPDATA=" + root.string());
        env.push_back(std::string("TESSIVANE_TEST_LOCKED_STEP=") + step);
        pid_t pid = spawn_with({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=LockedKeyringChild.Body"}, env);
        int status = wait_status(pid);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    const auto key = app() / "config" / "data_protection.key";
    // The refused unlock must not cost the user the token: the key goes to a file, and storing and
    // loading still succeed.
    ASSERT_TRUE(run("locked"));
    EXPECT_TRUE(fs::exists(key));
    std::string log = slurp(app() / "logs" / "desktop.log");
    EXPECT_NE(log.find("the keyring stays locked (the unlock was refused); the data protection key is kept in " +
                       key.string()),
              std::string::npos)
        << log;
    // A locked keyring and an absent service both lead to the key file, but the log must tell them
    // apart.
    EXPECT_EQ(log.find("no Secret Service answered"), std::string::npos);

    // The next start finds the collection unlocked (the user's login unlocked it).
    keyring.stop_keyring();
    ASSERT_TRUE(keyring.start_keyring());
    // The service name can have an owner before the login collection is unlocked, so the state is
    // polled before the child starts.
    for (int i = 0; i < 100 && keyring.locked().find("false") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(keyring.locked().find("false"), std::string::npos) << keyring.locked();
    // This run finds the key file of the locked step. It must still open the token, move the key
    // into the keyring and remove the file.
    ASSERT_TRUE(run("unlocked"));
    EXPECT_FALSE(fs::exists(key));
    EXPECT_NE(slurp(app() / "logs" / "desktop.log").find("the data protection key moved into the keyring"),
              std::string::npos);
    ASSERT_TRUE(run("unlocked"));  // a start without the key file opens the token
}

}  // namespace
