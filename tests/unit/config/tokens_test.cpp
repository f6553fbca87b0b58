// Token storage with an in-memory credential store: round trips, fallbacks to the mirror,
// clears that stay cleared, racing stores, the key-file fallback, and no token in any log.
#include "config/store.hpp"
#include "config/tokens.hpp"
#include "support/config_sandbox.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <tuple>

namespace {

namespace fs = std::filesystem;

// A path that cannot be examined gives 0, which matches none of the modes expected here.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The sandbox brings a credential store held in memory, whose switches let a test make it
// unreachable, locked or unable to remove. The two paths are the default places of the token
// files; a path override in the environment does not change what these helpers return.
class Tokens : public ::testing::Test {
protected:
    test::ConfigSandbox box;
    fs::path auth() const { return box.app_dir() / "config" / "auth_token.dat"; }
    fs::path refresh() const { return box.app_dir() / "config" / "refresh_token.dat"; }
};

TEST_F(Tokens, StoreLoadClear) {
    ASSERT_TRUE(config::set_auth_token("access-AAA").ok());
    ASSERT_TRUE(config::store_refresh_token("refresh-BBB").ok());
    EXPECT_EQ(config::load_auth_token(), "access-AAA");
    EXPECT_EQ(config::load_refresh_token(), "refresh-BBB");
    // Storing writes a token twice, to the protected file and to the credential store, which
    // serves as its mirror. The loads above could succeed with either copy, so both are checked.
    EXPECT_EQ(box.store.get("auth_token"), "access-AAA");
    EXPECT_EQ(box.store.get("refresh_token"), "refresh-BBB");
    EXPECT_EQ(mode_of(auth()), 0600u);
    EXPECT_EQ(box.read(auth()).find("access-AAA"), std::string::npos);  // not in clear
    EXPECT_EQ(config::auth_token_path(), auth());

    ASSERT_TRUE(config::set_auth_token("").ok());
    // An empty token means clear: the file and the mirror entry are both deleted, not filled with
    // an empty value.
    EXPECT_FALSE(fs::exists(auth()));
    EXPECT_EQ(box.store.get("auth_token"), std::nullopt);
    EXPECT_EQ(config::load_auth_token(), "");
    ASSERT_TRUE(config::set_auth_token("").ok());  // clearing twice is fine
    ASSERT_TRUE(config::store_refresh_token("").ok());
    EXPECT_EQ(config::load_refresh_token(), "");
}

// Signed out: no token file is no failure and writes no record; a file that cannot be read does.
TEST_F(Tokens, MissingFileIsSignedOutWithoutARecord) {
    for (int i = 0; i < 3; ++i) {
        (void)config::load_settings();  // reads the token as every settings read does
        EXPECT_EQ(config::load_auth_token(), "");
    }
    EXPECT_EQ(box.log_text().find("token load failed"), std::string::npos) << box.log_text();

    fs::create_directories(auth());  // in the file's place: reading it fails
    // The mirror holds nothing either, so the result is still an empty token. What differs from a
    // missing file is the record in the log.
    EXPECT_EQ(config::load_auth_token(), "");
    EXPECT_NE(box.log_text().find("DPAPI token load failed, trying keyring fallback: failed to read " + auth().string() +
                                  ": Is a directory"),
              std::string::npos)
        << box.log_text();
}

TEST_F(Tokens, DamagedFilesFallBackToTheMirror) {
    ASSERT_TRUE(config::set_auth_token("tok-1").ok());
    std::string blob = box.read(auth());
    // One flipped bit leaves the length as it was, so the damage shows only when the contents are
    // unsealed. The load must then report it and turn to the mirror instead of returning altered
    // text.
    blob[blob.size() / 2] ^= 0x01;
    box.write(auth(), blob);
    EXPECT_EQ(config::load_auth_token(), "tok-1");
    EXPECT_NE(box.log_text().find("CryptUnprotectData failed: "), std::string::npos);
    EXPECT_NE(box.log_text().find("auth token loaded from keyring fallback"), std::string::npos);

    // An empty file is told apart from a missing one: the token still comes from the mirror, but
    // the log gives the reason.
    box.write(auth(), "");
    EXPECT_EQ(config::load_auth_token(), "tok-1");
    EXPECT_NE(box.log_text().find("token file " + auth().string() + " is empty"), std::string::npos);

    fs::remove(auth());
    EXPECT_EQ(config::load_auth_token(), "tok-1");
    EXPECT_FALSE(fs::exists(auth()));  // the mirror's value is not written back
}

TEST_F(Tokens, ClearThatCannotRemoveTheMirrorFailsAndChangesNothing) {
    ASSERT_TRUE(config::set_auth_token("keep-me").ok());
    // If the file were deleted while the mirror kept its entry, the next load would find no file
    // and bring the token back from the mirror. So a clear that cannot remove the entry has to
    // fail with the file still in place.
    box.store.fail_remove = true;
    auto r = config::set_auth_token("");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(config::load_auth_token(), "keep-me");

    box.store.fail_remove = false;
    box.store.reachable = false;  // an unreachable store holds no entry: clearing works
    // An unreachable store is not the same as one that refuses to remove: sign-out must work
    // without the service, so this clear succeeds and the file goes.
    ASSERT_TRUE(config::set_auth_token("").ok());
    EXPECT_FALSE(fs::exists(auth()));
}

TEST_F(Tokens, ClearedTokenDoesNotComeBackFromTheMirror) {
    ASSERT_TRUE(config::store_refresh_token("r-1").ok());
    ASSERT_TRUE(config::store_refresh_token("").ok());
    // The file is gone at this point, so the load asks the mirror. An entry left behind by the
    // clear would return "r-1".
    EXPECT_EQ(config::load_refresh_token(), "");
    EXPECT_EQ(box.store.get("refresh_token"), std::nullopt);
}

TEST_F(Tokens, PathOverrides) {
    ::setenv("TESSIVANE_AUTH_TOKEN_FILE", "", 1);
    // An override that is set but empty counts as not set, so the default path applies.
    EXPECT_EQ(config::auth_token_path(), auth());
    auto custom = box.root() / "elsewhere" / "token.bin";
    ::setenv("TESSIVANE_AUTH_TOKEN_FILE", custom.c_str(), 1);
    // The test does not create the "elsewhere" folder; the store has to do that itself before
    // writing.
    ASSERT_TRUE(config::set_auth_token("custom").ok());
    EXPECT_TRUE(fs::exists(custom));
    EXPECT_EQ(config::load_auth_token(), "custom");
    for (const auto& e : fs::directory_iterator(custom.parent_path()))
        EXPECT_EQ(e.path().filename(), "token.bin");  // no temporary left behind
}

// What is no token file at all (a FIFO, a device, a huge file) is never read: the token counts as
// missing (the mirror is asked), a record says why, and a store replaces it.
TEST_F(Tokens, TokenFileThatIsNoFileCountsAsMissing) {
    // make puts the odd object at the given path, and why is the part of the log message that
    // explains the refusal.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string why;
    };
    const Case cases[] = {
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is a FIFO, not a regular file"},
        {"/dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "is a character device, not a regular file"},
        {"sparse 4 GiB",
         [](const fs::path& p) {
             // The file is created empty and then stretched to 4 * 2^30 bytes, which on most file
             // systems takes up hardly any disk space. The ull suffix matters, as the shift would
             // overflow a 32-bit int.
             std::ofstream(p).close();
             fs::resize_file(p, 4ull << 30);
         },
         "is larger than 65536 bytes"},
    };
    // The makers expect the folder to exist, and nothing has been stored yet that would have
    // created it.
    fs::create_directories(auth().parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Access and refresh token go through the same steps, but with their own file, mirror
        // entry and log label, so each case runs once for either.
        for (const auto& [file, entry, label] :
             {std::tuple{auth(), "auth_token", "DPAPI"}, std::tuple{refresh(), "refresh_token", "refresh"}}) {
            const fs::path path = file;
            c.make(path);
            const bool access = path == auth();
            auto load = [access] { return access ? config::load_auth_token() : config::load_refresh_token(); };
            // Opening a FIFO for reading can block until a writer appears. The load runs on a
            // thread of its own so that such a block becomes a reported failure after 30 seconds
            // instead of a hung test run.
            auto loaded = std::async(std::launch::async, load);
            if (loaded.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                ADD_FAILURE() << "the load blocked on " << path;
                // Opening and closing the write end releases a reader stuck on the FIFO, since
                // without it the get() below would wait for ever. With O_NONBLOCK the open fails
                // at once when nobody is reading, so this line cannot block in turn.
                int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
            // The mirror has no value yet, so a load that skips the file ends with an empty token.
            EXPECT_EQ(loaded.get(), "");
            EXPECT_NE(box.log_text().find(std::string(label) + " token load failed, trying keyring fallback: failed to read " +
                                          path.string() + ": " + c.why),
                      std::string::npos)
                << box.log_text();
            // The odd object is still in place; with a value in the mirror the same load must now
            // return that.
            box.store.put(entry, "from-the-mirror");
            EXPECT_EQ(load(), "from-the-mirror");
            box.store.put(entry, "");
            // A token command-line tool or a sign-in still stores its token in the file's place.
            ASSERT_TRUE((access ? config::set_auth_token("t") : config::store_refresh_token("t")).ok());
            EXPECT_EQ(load(), "t");
            // The path has to be free for the next case, because mkfifo and create_symlink fail on
            // a name that exists.
            fs::remove(path);
            box.store.put(entry, "");
        }
    }
}

TEST_F(Tokens, FolderThatCannotBeCreated) {
    // A plain file where a folder is needed makes creating the folders below it fail, whatever
    // rights the test runs with.
    box.write(box.root() / "blocked", "file");
    auto path = box.root() / "blocked" / "sub" / "auth.dat";
    ::setenv("TESSIVANE_AUTH_TOKEN_FILE", path.c_str(), 1);
    auto r = config::set_auth_token("t");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("failed to create token dir " + path.parent_path().string() + ": ", 0), 0u) << r.error();
    // When the file cannot be written, the mirror must stay untouched. Otherwise a store that
    // reported failure would still have its token returned by the next load.
    EXPECT_EQ(box.store.get("auth_token"), std::nullopt);
}

TEST_F(Tokens, RacingStoresLeaveOneWholeToken) {
    std::vector<std::thread> threads;
    // Four threads store ten times each, all to the same file. Which token wins is open; it only
    // has to be a whole one.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 10; ++i) ASSERT_TRUE(config::set_auth_token("token-" + std::to_string(t)).ok());
        });
    for (auto& th : threads) th.join();
    // The file is read directly because load_auth_token would turn to the mirror on a damaged file
    // and so hide the damage.
    auto loaded = config::read_protected_file(auth());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->rfind("token-", 0), 0u);
    size_t files = 0;
    // Each entry that is not the key file adds one to the count. The key file is left out because
    // it may rightly sit beside the token.
    for (const auto& e : fs::directory_iterator(auth().parent_path())) files += e.path().filename() != "data_protection.key";
    EXPECT_EQ(files, 1u);  // auth_token.dat only; no temporary left behind
}

TEST_F(Tokens, KeyFileWhenNoSecretServiceAnswers) {
    // With the store out of reach there is no mirror and no place for the key, so the key goes
    // into a file beside the tokens.
    box.store.reachable = false;
    ASSERT_TRUE(config::set_auth_token("offline-token").ok());
    auto key = box.app_dir() / "config" / "data_protection.key";
    EXPECT_TRUE(fs::exists(key));
    EXPECT_EQ(mode_of(key), 0600u);
    // No mirror can help here, so the token must have been unsealed with the key from the file.
    EXPECT_EQ(config::load_auth_token(), "offline-token");
    std::string log = box.log_text();
    EXPECT_NE(log.find("no Secret Service answered; the data protection key is kept in " + key.string()),
              std::string::npos);

    box.store.reachable = true;  // tokens sealed under the key file still open
    // The store now answers but holds no key of its own. The key file must still be honoured, or
    // the token sealed with it would be lost.
    EXPECT_EQ(config::load_auth_token(), "offline-token");
}

TEST_F(Tokens, KeyLivesInTheStoreWhenOneAnswers) {
    ASSERT_TRUE(config::set_auth_token("t").ok());
    // The usual case: as long as the store takes the key, no copy of it may lie on disk next to
    // the files it seals.
    EXPECT_TRUE(box.store.get("data_protection_key").has_value());
    EXPECT_FALSE(fs::exists(box.app_dir() / "config" / "data_protection.key"));
}

// A new run of the program: the key is looked up again.
void next_run(test::FakeCredentialStore& store) { config::set_credential_store(&store); }

TEST_F(Tokens, KeyIsReadFromTheStoreOncePerRun) {
    ASSERT_TRUE(config::set_auth_token("t").ok());
    next_run(box.store);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(config::load_auth_token(), "t");
    ASSERT_TRUE(config::store_refresh_token("r").ok());
    EXPECT_EQ(config::load_refresh_token(), "r");
    // The first run looks for the key once when it stores a token. After next_run, five loads, a
    // store and another load share a single lookup, which makes two in all.
    EXPECT_EQ(box.store.reads("data_protection_key"), 2);  // one per run
}

TEST_F(Tokens, LockedKeyringRefusedThenUnlockedOnTheNextRun) {
    const auto key_file = box.app_dir() / "config" / "data_protection.key";
    // A locked keyring differs from an absent one: the service answers but will not hand anything
    // over. The key goes to a file as before, but the log must give the refused unlock as the
    // reason and not a missing service.
    box.store.locked = true;
    box.store.refuse_unlock = true;
    ASSERT_TRUE(config::set_auth_token("while-locked").ok());
    EXPECT_TRUE(fs::exists(key_file));
    EXPECT_NE(box.log_text().find("the keyring stays locked (the unlock was refused); the data protection key is "
                                  "kept in " + key_file.string()),
              std::string::npos);
    EXPECT_EQ(box.log_text().find("no Secret Service answered"), std::string::npos);
    EXPECT_EQ(config::load_auth_token(), "while-locked");

    box.store.refuse_unlock = false;  // the user unlocks at the next start's prompt
    next_run(box.store);
    // This load unlocks the keyring, opens the token with the key from the file and moves that key
    // into the keyring. Only then may the key file go, as the token depends on it.
    EXPECT_EQ(config::load_auth_token(), "while-locked");
    EXPECT_FALSE(box.store.locked);
    EXPECT_FALSE(fs::exists(key_file));
    EXPECT_TRUE(box.store.get("data_protection_key").has_value());
    // A further run has no key file left and must manage with the keyring alone.
    next_run(box.store);
    EXPECT_EQ(config::load_auth_token(), "while-locked");
}

TEST_F(Tokens, KeyFileBesideAnotherKeyringKeyIsRetired) {
    // This token is sealed with a key kept in the keyring. The next run cannot reach that key and
    // makes another one in a file, so the two token files end up under different keys.
    ASSERT_TRUE(config::store_refresh_token("sealed-by-keyring").ok());
    box.store.locked = true;
    box.store.refuse_unlock = true;
    next_run(box.store);
    ASSERT_TRUE(config::set_auth_token("sealed-by-file").ok());
    box.store.locked = false;
    next_run(box.store);
    // Both keys can be read in this run, and each token must open with its own. The access token
    // is then sealed again under the keyring's key, so the key file is no longer needed and is
    // deleted.
    EXPECT_EQ(config::load_auth_token(), "sealed-by-file");
    EXPECT_EQ(config::load_refresh_token(), "sealed-by-keyring");
    EXPECT_FALSE(fs::exists(box.app_dir() / "config" / "data_protection.key"));
    EXPECT_EQ(box.store.get("auth_token"), std::nullopt);  // so the loads read the files
    next_run(box.store);  // the re-sealed file opens with the keyring's key alone
    EXPECT_EQ(config::load_auth_token(), "sealed-by-file");
}

TEST_F(Tokens, TokenClearedWhileTheServiceIsDownStaysCleared) {
    ASSERT_TRUE(config::set_auth_token("old").ok());
    box.store.reachable = false;
    ASSERT_TRUE(config::set_auth_token("").ok());
    EXPECT_FALSE(fs::exists(auth()));
    // The mirror still holds the old token and cannot be changed now. The marker file beside the
    // token path records the clear until the service answers again.
    EXPECT_TRUE(fs::exists(auth().string() + ".cleared"));
    EXPECT_EQ(box.store.get("auth_token"), "old");  // the mirror could not be told

    box.store.reachable = true;
    // The load finds the marker, removes the stale entry instead of using it, and then drops the
    // marker. Without the marker, the missing file would send it to the mirror and bring back
    // "old".
    EXPECT_EQ(config::load_auth_token(), "");
    EXPECT_EQ(box.store.get("auth_token"), std::nullopt);
    EXPECT_FALSE(fs::exists(auth().string() + ".cleared"));
    EXPECT_EQ(box.log_text().find("auth token loaded from keyring fallback"), std::string::npos);

    box.store.reachable = false;  // a new token after a clear replaces the marker
    ASSERT_TRUE(config::set_auth_token("").ok());
    box.store.reachable = true;
    ASSERT_TRUE(config::set_auth_token("new").ok());
    // A marker left over after a new store would make a later load treat the fresh mirror entry as
    // cleared. Removing the token file below shows that the mirror is used again.
    EXPECT_FALSE(fs::exists(auth().string() + ".cleared"));
    fs::remove(auth());
    EXPECT_EQ(config::load_auth_token(), "new");
}

TEST_F(Tokens, NoTokenTextInLogOrStderr) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(config::set_auth_token("SECRET-ACCESS-123").ok());
    ASSERT_TRUE(config::store_refresh_token("SECRET-REFRESH-456").ok());
    config::load_auth_token();
    config::load_refresh_token();
    // Removing the file sends the next load through the mirror, so the messages of that path are
    // searched for tokens too.
    fs::remove(auth());
    config::load_auth_token();  // through the mirror
    ASSERT_TRUE(config::set_auth_token("").ok());
    ASSERT_TRUE(config::store_refresh_token("").ok());
    config::load_auth_token();
    std::string err = testing::internal::GetCapturedStderr();
    // The log and the captured error output are both searched, and for the start of each token
    // only, so a shortened token would be found as well.
    for (const std::string& text : {box.log_text(), err}) {
        EXPECT_EQ(text.find("SECRET-ACCESS"), std::string::npos);
        EXPECT_EQ(text.find("SECRET-REFRESH"), std::string::npos);
    }
    // Finding an expected message proves that the capture did receive the log lines; on empty
    // output the searches above would pass without testing anything.
    EXPECT_NE(err.find("auth token loaded from keyring fallback"), std::string::npos);
}

}  // namespace
