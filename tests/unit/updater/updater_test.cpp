// The updater against files signed by Debian's minisign and a fake feed on 127.0.0.1.
#include "updater/feed.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/plugin.hpp"

#include "support/config_sandbox.hpp"
#include "support/fake_service.hpp"
#include "util/fs.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;
using test::FakeReply;

namespace {

// Owns a fresh directory for its lifetime and deletes the whole tree on destruction. Keep it where
// it was created, as a local or a member: a copy would hold the same path and delete the directory
// under the original.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // array and not a string literal. The returned pointer refers to this array, and the
        // assignment to path copies the text before the array goes away.
        char tmpl[] = "/tmp/tessivane-updater-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing, which
        // matters inside a destructor. A directory that is already gone is no error.
        fs::remove_all(path, ec);
    }
};

// Goes through the shell, and 0 means the command ran and exited with success. Callers paste paths
// in unquoted, which works because the temporary paths hold no spaces or shell characters. In a
// chain such as "cd A && zip B" the redirection applies to the last command.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A file that cannot be read comes back as an empty string, so a comparison with expected text
// fails as an ordinary test failure. Missing and empty files look the same here, which is why
// tests for absence use fs::exists.
std::string read(const fs::path& p) {
    auto r = util::read_file(p);
    return r ? *r : std::string();
}

void write(const fs::path& p, const std::string& bytes) {
    // An ofstream does not create directories, so the parents come first. Parents that already
    // exist are no error.
    fs::create_directories(p.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // next command or read sees the full contents. An existing file is truncated.
    std::ofstream(p, std::ios::binary) << bytes;
}

// A key pair made by minisign for this run; nothing of it is kept.
struct Keys {
    // Must stay above pub and sec: members are initialised in declaration order, and both paths
    // are built from dir.path.
    TempDir dir;
    fs::path pub, sec;
    explicit Keys() : pub(dir.path / "k.pub"), sec(dir.path / "k.key") {
        // -W makes a secret key without a password, so neither this command nor later signing
        // waits for input. EXPECT is used because the fatal ASSERT macros return from the
        // function, which a constructor does not allow.
        EXPECT_EQ(run("minisign -G -W -p " + pub.string() + " -s " + sec.string()), 0);
    }
    std::string public_key() const { return read(pub); }
    // The signature file's text, its trusted comment naming the file and the version as releases
    // are signed; legacy = the plain "Ed" form; a comment of its own instead when given.
    std::string sign(const fs::path& file, const std::string& version = "0.5.0", bool legacy = false,
                     std::string comment = "") const {
        // The fields are separated by tabs. For pkg.zip and 0.5.0 the comment ends in
        // "file:pkg.zip", a tab and "version:0.5.0". An empty version would leave a bare
        // "version:", so tests that want no version pass a comment of their own.
        if (comment.empty()) comment = "timestamp:1765843200\tfile:" + file.filename().string() + "\tversion:" + version;
        fs::path sig = file.string() + ".minisig";
        std::error_code ec;
        // Repeated signing of one file reuses the same signature path. Removing the previous
        // result first means a failed run returns an empty string and not the signature of an
        // earlier call.
        fs::remove(sig, ec);
        // The comment stands in single quotes so that the shell keeps its tabs as one argument,
        // hence a comment passed in must not contain a single quote.
        EXPECT_EQ(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sec.string() + " -t '" + comment +
                      "' -m " + file.string()),
                  0);
        // The text is returned, not the path, so earlier signatures stay valid when the same file
        // is signed again in another form or by another key.
        return read(sig);
    }
};

TEST(Minisign, OnlyGenuineSignaturesPass) {
    Keys keys, other;
    TempDir work;
    fs::path file = work.path / "package.zip";
    write(file, std::string(100000, 'p'));
    const std::string prehashed = keys.sign(file, "", false, "release");
    const std::string legacy = keys.sign(file, "", true, "release");
    const std::string foreign = other.sign(file, "", false, "release");
    std::string edited = prehashed;
    // The pattern is 24 characters long, 17 for "trusted comment: " and 7 for "release", and the
    // replacement has the same length. Including "release" in the search matters: "trusted
    // comment: " alone would also match inside the "untrusted comment: " line above it.
    edited.replace(edited.find("trusted comment: release"), 24, "trusted comment: relea5e");

    auto key = updater::minisign::parse_public_key(keys.public_key());
    ASSERT_TRUE(key) << key.error();
    struct Row {
        const char* name;
        std::string signature;
        bool flip_byte;
        bool passes;
    };
    // Both signature forms appear with intact and with altered content, since each form has its
    // own way of covering the file. The remaining rows keep the file intact and change the
    // signature side.
    const Row rows[] = {
        {"prehashed ED", prehashed, false, true},
        {"plain Ed", legacy, false, true},
        {"flipped byte", prehashed, true, false},
        {"flipped byte, plain", legacy, true, false},
        {"another key", foreign, false, false},
        {"edited trusted comment", edited, false, false},
        {"garbage", "untrusted comment: x\n!!!!\ntrusted comment: y\n@@@@\n", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::path f = work.path / "copy.zip";
        std::string bytes = read(file);
        // Turns one 'p' (0x70) into 'q' (0x71) and keeps the length at 100000, so a refusal must
        // come from the contents and not from the size.
        if (row.flip_byte) bytes[5000] ^= 1;
        write(f, bytes);
        auto sig = updater::minisign::parse_signature(row.signature);
        // A signature that does not parse counts as refused, and the short circuit keeps *sig from
        // being read in that case. The rows don't say which of the two steps has to refuse.
        bool ok = sig && updater::minisign::verify_file(*key, *sig, f).ok();
        EXPECT_EQ(ok, row.passes);
        if (sig) {
            // The in-memory check gets the same bytes that were written to the file, so both entry
            // points must reach the same verdict.
            EXPECT_EQ(updater::minisign::verify_bytes(*key, *sig, bytes).ok(), row.passes);
        }
    }
    // The forms carried by the build setting and by feeds: the same files, base64-encoded.
    auto b64 = [](const std::string& s) {
        static const char* T = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (size_t i = 0; i < s.size(); i += 3) {
            // The cast to unsigned char matters for bytes of 0x80 and above: where char is signed
            // they would turn negative and set bits outside their own eight.
            unsigned v = static_cast<unsigned char>(s[i]) << 16;
            if (i + 1 < s.size()) v |= static_cast<unsigned char>(s[i + 1]) << 8;
            if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
            out += T[(v >> 18) & 63];
            out += T[(v >> 12) & 63];
            out += i + 1 < s.size() ? T[(v >> 6) & 63] : '=';
            out += i + 2 < s.size() ? T[v & 63] : '=';
        }
        return out;
    };
    // The entire text is encoded, comment lines and line breaks included, not just the key line.
    // The parsers take this form through the same functions as the plain text.
    auto key2 = updater::minisign::parse_public_key(b64(keys.public_key()));
    auto sig2 = updater::minisign::parse_signature(b64(prehashed));
    ASSERT_TRUE(key2 && sig2);
    EXPECT_TRUE(updater::minisign::verify_file(*key2, *sig2, file));
}

TEST(Minisign, TrustedCommentFields) {
    const std::string comment = "timestamp:1765843200\tfile:tessivane-0.5.0.zip\tversion:0.5.0";
    EXPECT_EQ(updater::minisign::trusted_comment_field(comment, "version"), "0.5.0");
    EXPECT_EQ(updater::minisign::trusted_comment_field(comment, "file"), "tessivane-0.5.0.zip");
    // Fields may be separated by a space as well as a tab, and the value is returned as written:
    // the leading v stays.
    EXPECT_EQ(updater::minisign::trusted_comment_field("file:a.zip version:v1.2.3", "version"), "v1.2.3");
    EXPECT_FALSE(updater::minisign::trusted_comment_field("release", "version"));
    // Two rules in one input: "version" must match a whole field name, so "subversion:" does not
    // count, and a field with an empty value is treated as absent.
    EXPECT_FALSE(updater::minisign::trusted_comment_field("subversion:0.5.0 version:", "version"));
}

TEST(Feed, PackageAddresses) {
    const std::pair<const char*, bool> rows[] = {
        {"https://dl.example.invalid/p.zip", true},
        {"HTTPS://dl.example.invalid/p.zip", true},
        {"http://127.0.0.1:8080/p.zip", true},
        {"http://127.84.21.9/p.zip", true},
        {"http://[::1]:9000/p.zip", true},
        {"http://dl.example.invalid/p.zip", false},
        {"http://127.0.0.1.example.invalid/p.zip", false},
        {"http://127.0.0.1@dl.example.invalid/p.zip", false},
        {"http://localhost/p.zip", false},
        {"http://10.0.0.1/p.zip", false},
        {"ftp://127.0.0.1/p.zip", false},
        {"https://", false},
    };
    for (const auto& [url, allowed] : rows) EXPECT_EQ(updater::package_address_allowed(url), allowed) << url;
}

TEST(Feed, VersionsAndForms) {
    struct Row {
        const char* name;
        std::string body;
        bool error;
        const char* version;  // "" for no update
    };
    // A fragment without braces, so that the same two members can be spliced into the top level of
    // a feed or into one platform's object.
    const std::string pkg = R"("url":"https://example.invalid/p.zip","signature":"sig")";
    // Versions are compared by number, part by part, against 0.4.53: 0.4.9 is older because 9 is
    // less than 53, though as text it would sort later. A missing package for this platform means
    // no update, even with force set, whereas a package without a signature is an error.
    const Row rows[] = {
        {"dynamic newer", R"({"version":"0.4.54","notes":"n","pub_date":"2026-12-01T00:00:00Z",)" + pkg + "}", false, "0.4.54"},
        {"leading v", R"({"version":"v0.5.0",)" + pkg + "}", false, "0.5.0"},
        {"same version", R"({"version":"0.4.53",)" + pkg + "}", false, ""},
        {"older", R"({"version":"0.4.9",)" + pkg + "}", false, ""},
        {"pre-release of the next", R"({"version":"0.4.54-beta.1",)" + pkg + "}", false, "0.4.54-beta.1"},
        {"static with linux", R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"https://x.invalid/a","signature":"s"},"linux-x86_64":{)" + pkg + "}}}", false, "1.0.0"},
        {"static without linux, forced", R"({"version":"1.0.0","force":true,"platforms":{"windows-x86_64":{"url":"https://x.invalid/a","signature":"s"}}})", false, ""},
        {"no package", R"({"version":"1.0.0"})", false, ""},
        {"no signature", R"({"version":"1.0.0","url":"https://x.invalid/a"})", true, ""},
        {"plain http", R"({"version":"1.0.0","url":"http://x.invalid/a","signature":"s"})", true, ""},
        {"plain http to a loopback address", R"({"version":"1.0.0","url":"http://127.0.0.1:9/a","signature":"s"})", false, "1.0.0"},
        {"bad version", R"({"version":"one",)" + pkg + "}", true, ""},
        {"duplicate key", R"({"version":"1.0.0","version":"2.0.0",)" + pkg + "}", true, ""},
        {"not json", "<html>", true, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = updater::read_feed(row.body, "0.4.53");
        // Three outcomes are told apart: an error, a success holding no value (nothing to
        // install), and a success holding an update. The error text is printed if the outcome is
        // not the expected one.
        ASSERT_EQ(!r, row.error) << (r ? "" : r.error());
        if (row.error) continue;
        if (!*row.version) {
            EXPECT_FALSE(r->has_value());
            continue;
        }
        ASSERT_TRUE(r->has_value());
        // The stored version has lost any leading v: the feed's "v0.5.0" must come out as "0.5.0".
        EXPECT_EQ((*r)->version, row.version);
        auto page = (*r)->to_page();
        EXPECT_EQ(page["currentVersion"], "0.4.53");
        EXPECT_TRUE(page.contains("rawJson") && page.contains("date") && page.contains("body"));
    }
    auto forced_text = updater::read_feed(R"({"version":"1.0.0","force":"true",)" + pkg + "}", "0.4.53");
    ASSERT_TRUE(forced_text && forced_text->has_value());
    // raw_json keeps the feed's own types: the text "true" must not have become a boolean on the
    // way.
    EXPECT_EQ((*forced_text)->raw_json["force"], "true");  // the page decides: only true forces
}

// An installed program folder, a package of a newer one, a fake feed serving both.
struct UpdateFixture {
    test::ConfigSandbox sandbox;
    Keys keys;
    TempDir root;
    test::FakeService feed;
    // Built from root.path by its initialiser, so root has to be declared above it.
    fs::path install = root.path / "tessivane";
    updater::PluginConfig config;
    // Declared last, so it is destroyed first, while the feed and the folders it works with still
    // exist. It starts empty so that a test can adjust config before the updater is made.
    std::optional<updater::Plugin> plugin;

    UpdateFixture() {
        write(install / "tessivane", "#!/bin/sh\necho old\n");
        ::chmod((install / "tessivane").c_str(), 0755);
        write(install / "marker", "old");
        write(install / "backend/python/tessivane/main.py", "print('old')\n");
        // The list holds one top-level name per line, and "backend" stands for everything below
        // that folder. Names outside this list count as somebody else's files, which the tests on
        // foreign files rely on.
        write(install / updater::PACKAGE_LIST, "# the package's files\ntessivane\nmarker\nbackend\n");
        make_package("pkg", "new");
        config.feed_url = feed.base_url() + "/api/v1/desktop/updates";
        config.current_version = "0.4.53";
        config.install.install_dir = install;
        config.install.public_key = keys.public_key();
    }
    // A command of this installation's updater, made with the configuration as it is at the
    // first command.
    util::Result<nlohmann::json> run_command(std::string_view command, const nlohmann::json& args,
                                             const updater::ProgressSink& progress) {
        // One Plugin serves the fixture's commands, so download_and_install can find the release
        // an earlier check saw. Changes to config after the first command have no effect on it.
        if (!plugin) plugin.emplace(config);
        return plugin->run_command(command, args, progress);
    }
    // root/NAME.zip: a program folder whose marker says which package it came from.
    void make_package(const std::string& name, const std::string& marker, const std::string& payload = "") {
        fs::path pkg_dir = root.path / name;
        // The optional extra file makes a package bigger or brings a name that the installed
        // version does not have. It is then added to the package list below.
        if (!payload.empty()) write(pkg_dir / "payload", payload);
        write(pkg_dir / "tessivane", "#!/bin/sh\necho new\n");
        ::chmod((pkg_dir / "tessivane").c_str(), 0755);
        write(pkg_dir / "marker", marker);
        write(pkg_dir / "backend/python/tessivane/main.py", "print('new')\n");
        write(pkg_dir / updater::PACKAGE_LIST,
              std::string("tessivane\nmarker\nbackend\n") + (payload.empty() ? "" : "payload\n") + updater::PACKAGE_LIST + "\n");
        // The cd keeps the archive's entries relative to the program folder, and the archive lies
        // outside that folder so it does not pack itself. zip adds to an existing archive, so use
        // a fresh name for each package in a fixture.
        EXPECT_EQ(run("cd " + pkg_dir.string() + " && zip -r " + (root.path / (name + ".zip")).string() + " ."), 0);
    }
    // The names of the updater's folders in the installation and beside it.
    std::vector<std::string> own_folders() const {
        std::vector<std::string> out;
        for (const fs::path& dir : {install, root.path})
            for (const auto& e : fs::directory_iterator(dir)) {
                std::string n = e.path().filename().string();
                if (n.starts_with(".tessivane-old-") || n.starts_with(".tessivane-update-") || n.starts_with("tessivane.old-"))
                    out.push_back(n);
            }
        return out;
    }
    // The feed now offers this release (what earlier checks found stays with the updater).
    void publish(const std::string& package, const std::string& signature, const std::string& version = "0.5.0") {
        // The version is part of the address, so publishing 0.6.0 leaves the 0.5.0 package
        // available at its own address.
        const std::string file = "/pkg-" + version + ".zip";
        feed.serve_file(file, package);
        // The package sits at the top level, without "platforms". The signature travels inside the
        // feed as text, so a test can pair any package with any signature.
        nlohmann::json j = {{"version", version}, {"notes", "better"}, {"pub_date", "2026-12-15T00:00:00Z"},
                            {"url", feed.base_url() + file}, {"signature", signature}};
        feed.route("GET", "/api/v1/desktop/updates", FakeReply::json(200, j.dump()));
    }
};

const nlohmann::json V050 = {{"version", "0.5.0"}};

TEST(Install, SignedPackageSwapsTheInstallation) {
    UpdateFixture f;
    // The archive is read and signed from the same file, so the served bytes are exactly the
    // signed ones.
    f.publish(read(f.root.path / "pkg.zip"), f.keys.sign(f.root.path / "pkg.zip"));
    auto checked = f.run_command("check", {}, nullptr);
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ((*checked)["version"], "0.5.0");

    std::vector<std::string> events;
    auto r = f.run_command("download_and_install", V050, [&](const nlohmann::json& e) { events.push_back(e["event"]); });
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(f.install / "marker"), "new");
    EXPECT_EQ(read(f.install / "backend/python/tessivane/main.py"), "print('new')\n");
    struct stat st {};
    ASSERT_EQ(::stat((f.install / "tessivane").c_str(), &st), 0);
    // The program's execute bit has to survive packing and unpacking, or the new version could not
    // be started.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    // Started, at least one Progress and Finished make three. This is fatal because the next lines
    // index into the vector.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front(), "Started");
    EXPECT_EQ(events[1], "Progress");
    EXPECT_EQ(events.back(), "Finished");

    // The old version's files wait in one recorded folder in the installation.
    const auto folders = f.own_folders();
    // One folder in total also means that no download or unpacking folder is left in the
    // installation or beside it.
    ASSERT_EQ(folders.size(), 1u) << testing::PrintToString(folders);
    EXPECT_TRUE(folders[0].starts_with(".tessivane-old-")) << folders[0];
    EXPECT_EQ(read(f.install / folders[0] / "marker"), "old");
    // The record holds the folder's bare name and a line break. The cleanup below removes both the
    // folder and the record.
    EXPECT_EQ(read(f.install / updater::LEFTOVERS_RECORD), folders[0] + "\n");
    updater::remove_previous_installations(f.install);
    EXPECT_EQ(f.own_folders(), std::vector<std::string>());
    EXPECT_FALSE(fs::exists(f.install / updater::LEFTOVERS_RECORD));
    EXPECT_EQ(read(f.install / "marker"), "new");
}

// The page confirms the version its dialog showed; a check from the other window in between
// (finding nothing, or another release) changes nothing of what is installed.
TEST(Install, TheConfirmedVersionIsInstalled) {
    const char* rows[] = {"the other window finds nothing", "the other window finds a newer release"};
    for (const char* row : rows) {
        SCOPED_TRACE(row);
        UpdateFixture f;
        f.publish(read(f.root.path / "pkg.zip"), f.keys.sign(f.root.path / "pkg.zip"));
        auto shown = f.run_command("check", {}, nullptr);
        ASSERT_TRUE(shown && (*shown)["version"] == "0.5.0");
        // Compares pointers, not text: row is a copy of the array's own element, so it equals
        // rows[0] exactly in the first pass.
        if (row == rows[0]) {
            f.feed.route("GET", "/api/v1/desktop/updates", FakeReply::empty(204));
        } else {
            f.make_package("later", "later");
            // The later package is validly signed for 0.6.0, so it could be installed. The marker
            // then tells which one was taken: "new" for 0.5.0, "later" for 0.6.0.
            f.publish(read(f.root.path / "later.zip"), f.keys.sign(f.root.path / "later.zip", "0.6.0"), "0.6.0");
        }
        ASSERT_TRUE(f.run_command("check", {}, nullptr));
        auto r = f.run_command("download_and_install", V050, nullptr);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read(f.install / "marker"), "new");
    }
    UpdateFixture f;
    f.publish(read(f.root.path / "pkg.zip"), f.keys.sign(f.root.path / "pkg.zip"));
    ASSERT_TRUE(f.run_command("check", {}, nullptr));
    // This updater has seen 0.5.0 only, so asking for 0.6.0 must fail, not fall back to the
    // release it knows. A request that names no version is refused as well.
    auto unknown = f.run_command("download_and_install", {{"version", "0.6.0"}}, nullptr);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "no update v0.6.0 to install: check for updates first");
    EXPECT_FALSE(f.run_command("download_and_install", nlohmann::json::object(), nullptr));
    EXPECT_EQ(read(f.install / "marker"), "old");
}

TEST(Install, RefusedPackagesLeaveTheInstallationAlone) {
    UpdateFixture f;
    const std::string good = read(f.root.path / "pkg.zip");
    const std::string sig = f.keys.sign(f.root.path / "pkg.zip");
    Keys stranger;
    struct Row {
        const char* name;
        std::string package, signature;
        const char* error;
    };
    std::string tampered = good;
    // Flips a single bit in the middle of the archive and leaves its length alone.
    tampered[tampered.size() / 2] ^= 0x20;
    // An older release the key once signed, offered under the newer version.
    f.make_package("old", "older");
    const std::string older = read(f.root.path / "old.zip");
    const std::string older_sig = f.keys.sign(f.root.path / "old.zip", "0.4.0");
    // The first three rows fail on the signature itself. In the last two the signature is genuine
    // for the bytes, and the refusal comes from comparing the version in its trusted comment with
    // the one the feed offers.
    const Row rows[] = {
        {"tampered package", tampered, sig, "signature verification failed"},
        {"signed by a stranger", good, stranger.sign(f.root.path / "pkg.zip"), "signature verification failed"},
        {"garbage signature", good, "bm90IGEgc2lnbmF0dXJl", "signature verification failed"},
        {"older release under a newer version", older, older_sig,
         "update package refused: its signature is for version 0.4.0, the feed offers 0.5.0"},
        {"signature naming no version", good, f.keys.sign(f.root.path / "pkg.zip", "", false, "release"),
         "update package refused: its signature names no version, the feed offers 0.5.0"},
    };
    // The rows share one fixture, so each refusal must leave the installation fit for the next.
    // All of them offer 0.5.0, so the check in each pass has to replace the record of the previous
    // one, or the later rows would not get their own errors.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        f.publish(row.package, row.signature);
        ASSERT_TRUE(f.run_command("check", {}, nullptr));
        auto r = f.run_command("download_and_install", V050, nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
        EXPECT_EQ(read(f.install / "marker"), "old");
        EXPECT_EQ(f.own_folders(), std::vector<std::string>());
        EXPECT_FALSE(fs::exists(f.install / updater::LEFTOVERS_RECORD));
    }
}

// A genuine package too large for the cap or for the free space is refused as its bytes arrive,
// whether its answer declares its length or not: no more than the bound reaches the disk.
TEST(Install, OversizedPackagesAreRefusedWhileTheyDownload) {
    // CAP is 262144 bytes and FREE is 307200, the numbers that the expected messages contain.
    constexpr std::uint64_t CAP = 256 * 1024, FREE = 300 * 1024;
    struct Row {
        const char* name;
        bool declared;
        bool low_space;
        std::string error;  // how the error begins; one about free space ends with the space there is
    };
    const std::string space = "update download refused: not enough free space beside the installation: the package needs ";
    // With a declared length the needed space is known and shown as 1 MiB. Without one the full
    // size is unknown when the download stops, so that row checks just the start of the message.
    const Row rows[] = {
        {"declared, over the cap", true, false, "update download refused: the package is larger than 262144 bytes"},
        {"undeclared, over the cap", false, false, "update download refused: the package is larger than 262144 bytes"},
        {"declared, over the free space", true, true, space + "1 MiB"},
        {"undeclared, over the free space", false, true, space},
    };
    // One MiB of pseudo-random bytes, since a regular pattern would be compressed to well below
    // both bounds. The fixed seed gives the same bytes on each run, and it must not be zero:
    // shifts and xors of zero stay zero.
    std::string noise(1 << 20, '\0');
    std::uint32_t x = 2463534242u;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        UpdateFixture f;
        f.make_package("big", "big", noise);
        const std::string package = read(f.root.path / "big.zip");
        // Makes sure the archive is clearly past both bounds, at more than 307200 + 65536 = 372736
        // bytes. Otherwise a row could fail for the wrong reason.
        ASSERT_GT(package.size(), FREE + (1 << 16));
        f.publish(package, f.keys.sign(f.root.path / "big.zip"));
        if (!row.declared) {
            FakeReply reply = FakeReply::text(200, package);
            reply.mode = FakeReply::Mode::NoLength;
            // Has to follow publish, which sets up this address with its usual answer. The new
            // route takes over with the same bytes but no declared length.
            f.feed.route("GET", "/pkg-0.5.0.zip", reply);
        }
        // Each row sets one limit, so the error can be traced to it. This must happen before the
        // first command, which creates the updater from config.
        if (row.low_space)
            f.config.install.volume.available_bytes = [](const fs::path&) -> util::Result<std::uint64_t> { return FREE; };
        else
            f.config.install.max_package_bytes = CAP;
        ASSERT_TRUE(f.run_command("check", {}, nullptr));
        std::uint64_t written = 0;
        int started = 0;
        auto r = f.run_command("download_and_install", V050, [&](const nlohmann::json& e) {
            if (e["event"] == "Progress") written += e["data"]["chunkLength"].get<std::uint64_t>();
            if (e["event"] == "Started") ++started;
        });
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(row.error)) << r.error();
        if (row.low_space) {
            EXPECT_TRUE(r.error().ends_with(", 307200 bytes available")) << r.error();
        }
        // Adds up what the progress events reported: without a declared length some data may
        // arrive, but not more than the bound.
        EXPECT_LE(written, row.low_space ? FREE : CAP);
        // A declared length is enough to refuse at once, so not even Started may be reported.
        if (row.declared) {
            EXPECT_EQ(started, 0);
            EXPECT_EQ(written, 0u);
        }
        EXPECT_EQ(read(f.install / "marker"), "old");
        EXPECT_EQ(f.own_folders(), std::vector<std::string>());
    }
}

// Another program's file and folder in the installation, a user's backup beside it named like an
// old installation, and a folder in it named like the updater's own that the updater did not
// record: the update and the next start leave all of them as they were.
TEST(Install, AnUpdateTouchesOnlyItsOwnFiles) {
    UpdateFixture f;
    write(f.install / "other-program", "theirs");
    write(f.install / "notes/todo.txt", "theirs");
    write(f.root.path / "tessivane.old-my-backup/tessivane", "backup");
    write(f.root.path / ".tessivane.update-mine/file", "theirs");
    // Carries the updater's own prefix but is absent from its record. Cleanup must therefore go by
    // the record and not by the name.
    write(f.install / ".tessivane-old-mine/file", "theirs");
    f.publish(read(f.root.path / "pkg.zip"), f.keys.sign(f.root.path / "pkg.zip"));
    ASSERT_TRUE(f.run_command("check", {}, nullptr));
    auto r = f.run_command("download_and_install", V050, nullptr);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read(f.install / "marker"), "new");
    updater::remove_previous_installations(f.install);
    EXPECT_EQ(read(f.install / "other-program"), "theirs");
    EXPECT_EQ(read(f.install / "notes/todo.txt"), "theirs");
    EXPECT_EQ(read(f.root.path / "tessivane.old-my-backup/tessivane"), "backup");
    EXPECT_EQ(read(f.root.path / ".tessivane.update-mine/file"), "theirs");
    EXPECT_EQ(read(f.install / ".tessivane-old-mine/file"), "theirs");
    // The exact comparison also shows that the update's own old folder is gone. The
    // ".tessivane.update-mine" folder is missing from this list because own_folders looks for
    // "-update-" with a dash, so its file is checked separately above.
    EXPECT_EQ(f.own_folders(), (std::vector<std::string>{".tessivane-old-mine", "tessivane.old-my-backup"}));

    // A new version's file may not take the place of one that is not the installation's.
    UpdateFixture g;
    g.make_package("more", "more", "payload");
    // The new package contains "payload", but the installed list does not name it, so the existing
    // file belongs to somebody else.
    write(g.install / "payload", "theirs");
    g.publish(read(g.root.path / "more.zip"), g.keys.sign(g.root.path / "more.zip"));
    ASSERT_TRUE(g.run_command("check", {}, nullptr));
    auto clash = g.run_command("download_and_install", V050, nullptr);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error(), "cannot install the update: " + (g.install / "payload").string() + " is not part of the installation");
    EXPECT_EQ(read(g.install / "payload"), "theirs");
    // One clash stops the whole update: the marker, which could have been replaced, keeps its old
    // content too.
    EXPECT_EQ(read(g.install / "marker"), "old");
    EXPECT_EQ(g.own_folders(), std::vector<std::string>());
}

// A folder the package did not make (a build folder, a copy put together by hand, a list that
// does not name the program) is refused before anything is fetched or moved.
TEST(Install, OnlyAnInstallationThePackageMadeUpdatesItself) {
    // An empty text stands for a folder without a list. In the last row the program is named, yet
    // the entry leading out of the folder is enough to refuse the list.
    const std::pair<const char*, std::string> rows[] = {
        {"no list: a build folder", ""},
        {"a list that does not name the program", "marker\n"},
        {"a list naming a path", "tessivane\n../elsewhere\n"},
    };
    for (const auto& [name, list] : rows) {
        SCOPED_TRACE(name);
        UpdateFixture f;
        if (list.empty()) {
            fs::remove(f.install / updater::PACKAGE_LIST);
            write(f.install / "CMakeCache.txt", "# build folder\n");
        } else {
            write(f.install / updater::PACKAGE_LIST, list);
        }
        f.publish(read(f.root.path / "pkg.zip"), f.keys.sign(f.root.path / "pkg.zip"));
        ASSERT_TRUE(f.run_command("check", {}, nullptr));
        auto r = f.run_command("download_and_install", V050, nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Tessivane in " + f.install.string() +
                                 " was not installed from its update package and does not update itself: update it the "
                                 "way it was installed");
        // The check still works in such a folder, but the package address must not have been
        // requested even once.
        EXPECT_EQ(f.feed.count("GET", "/pkg-0.5.0.zip"), 0u);
        EXPECT_EQ(read(f.install / "marker"), "old");
        EXPECT_EQ(f.own_folders(), std::vector<std::string>());
    }
}

// What the page installs must be newer than the running version and fetched over https (plain
// http to a loopback address only), whatever the record it is handed.
TEST(Install, OnlyANewerReleaseFromASafeAddress) {
    UpdateFixture f;
    // Signed for the running version, while publish serves the file under its default 0.5.0
    // address. The request count at the end therefore watches the address used by the first two
    // rows.
    const std::string sig = f.keys.sign(f.root.path / "pkg.zip", "0.4.53");
    f.publish(read(f.root.path / "pkg.zip"), sig);
    struct Row {
        const char* name;
        std::string version, url;
        const char* error;
    };
    // The last row has a newer version, so its address is the sole reason left to refuse it.
    const Row rows[] = {
        {"the running version", "0.4.53", f.feed.base_url() + "/pkg-0.5.0.zip",
         "update refused: version 0.4.53 is not newer than the running 0.4.53"},
        {"an older version", "0.4.9", f.feed.base_url() + "/pkg-0.5.0.zip",
         "update refused: version 0.4.9 is not newer than the running 0.4.53"},
        {"plain http", "0.5.0", "http://dl.example.invalid/pkg-0.5.0.zip",
         "update refused: the package address is not https: http://dl.example.invalid/pkg-0.5.0.zip"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        updater::UpdateInfo info;
        info.version = row.version;
        info.current_version = "0.4.53";
        info.url = row.url;
        info.signature = sig;
        // Calls the function directly with a hand-made record, past the feed's version filter and
        // the updater's memory of earlier checks. The function has to enforce both rules itself.
        auto r = updater::download_and_install(info, f.config.install, nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
    }
    EXPECT_EQ(f.feed.count("GET", "/pkg-0.5.0.zip"), 0u);
    EXPECT_EQ(read(f.install / "marker"), "old");
}

TEST(Install, FeedAnswers) {
    UpdateFixture f;
    f.publish(read(f.root.path / "pkg.zip"), "s");
    const std::string path = "/api/v1/desktop/updates";
    // Replaces the feed answer that publish just set, while the package stays available. What
    // follows depends on the feed's answer alone.
    f.feed.route("GET", path, FakeReply::empty(204));
    auto none = f.run_command("check", {}, nullptr);
    ASSERT_TRUE(none);
    // A 204 is a successful check with nothing to offer, passed on as JSON null. No release is
    // remembered, so the install that follows has to fail.
    EXPECT_TRUE(none->is_null());
    EXPECT_FALSE(f.run_command("download_and_install", V050, nullptr));

    f.feed.route("GET", path, FakeReply::text(500, "boom"));
    auto failed = f.run_command("check", {}, nullptr);
    ASSERT_FALSE(failed);
    // The error gives the status code and its standard phrase, not the body "boom".
    EXPECT_EQ(failed.error(), "update feed answered 500 Internal Server Error");
}

}  // namespace
