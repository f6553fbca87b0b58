// The diagnostic report record: what it takes from the settings, the usage figures and the log,
// its size trimming, its key order, and the client facts.
#include "config/store.hpp"
#include "diagnostics/os_info.hpp"
#include "diagnostics/report.hpp"
#include "ipc/link_state.hpp"
#include "support/config_sandbox.hpp"
#include "util/json_write.hpp"

#include <gtest/gtest.h>

using namespace diagnostics;
using nlohmann::json;

namespace {

// Builds reports from a sandboxed settings file, log and link state, then checks the record, its
// compact text and its upload JSON. Each test gets a fresh fixture: the constructor puts an empty
// usage record into the link, and a test then writes settings, log text or usage figures before it
// calls build_report, which reads them at that moment. A later change to any of them needs a new
// build_report to be seen. The tests of client facts and OS names at the end need no fixture.
class ReportTest : public ::testing::Test {
protected:
    ReportTest() {
        ipc::init_backend_usage(link);
        // Zero tokens on both sides count as no session, so a test that records nothing gets an
        // empty sessions list.
        ipc::record_backend_usage(link, 0, 0, "", std::nullopt, std::nullopt);
    }
    // Replaces the whole value under the key, so keys of an earlier call for the same section are
    // gone. The lock is held from the read to the write so that no other change to the settings
    // can fall between them. A failed ASSERT leaves this helper, not the calling test.
    void set_extra(const std::string& key, json value) {
        auto lock = config::lock_settings();
        auto s = config::read_settings_file();
        s.extra[key] = std::move(value);
        ASSERT_TRUE(config::write_settings_file(s).ok());
    }
    void write_log(const std::string& text) { sandbox.write(sandbox.app_dir() / "logs" / "desktop.log", text); }

    test::ConfigSandbox sandbox;
    ipc::LinkState link;
};

// The records are identical, timestamp included, and a report still counts each of them.
// message_len counts repeats of unit, so a unit of several bytes gives a message of message_len
// times that many bytes.
std::string errors(int n, size_t message_len, const std::string& unit = "e") {
    std::string message;
    for (size_t i = 0; i < message_len; ++i) message += unit;
    std::string log;
    for (int i = 0; i < n; ++i) log += "2026-01-02 03:04:05\n[APP] ERROR\n" + message + "\n";
    return log;
}

TEST_F(ReportTest, SnapshotTakesTheAsrSectionAndTheAudioSettings) {
    write_log("");
    auto none = build_report(link, "auto", std::nullopt);
    ASSERT_TRUE(none.ok());
    const SettingsSnapshot& empty = none->settings_snapshot;
    // Each optional is tested for presence, so a threshold of 0.0 would count as set here.
    EXPECT_FALSE(empty.asr_provider || empty.source_language || empty.target_language || empty.turn_detection_threshold);
    EXPECT_EQ(empty.capture_mode, "loopback");
    EXPECT_EQ(empty.audio_channels, 2);
    EXPECT_TRUE(none->sessions.empty());
    EXPECT_FALSE(none->user_comment);

    // The target language is a number here, which has to be left out and not turned into text. The
    // threshold is a JSON integer, which has to come out as a floating-point value.
    set_extra("asr", {{"provider", "tessivane_gateway"}, {"language", "ja"}, {"target_language", 5},
                      {"tessivane_gateway", {{"turn_detection_threshold", 1}}}});
    // A valid target language in another section: the snapshot must not fall back to it when the
    // one under asr is unusable.
    set_extra("translation", {{"target_language", "en"}});
    auto r = build_report(link, "manual", "hello");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->settings_snapshot.asr_provider, "tessivane_gateway");
    EXPECT_EQ(r->settings_snapshot.source_language, "ja");
    EXPECT_FALSE(r->settings_snapshot.target_language);
    EXPECT_EQ(r->settings_snapshot.turn_detection_threshold, 1.0);
    auto text = report_compact_text(*r);
    ASSERT_TRUE(text.ok());
    // The integer 1 is written as 1.0. The comma shows that another key follows in this text,
    // while in the upload value the threshold closes its object.
    EXPECT_NE(text->find(R"("turn_detection_threshold":1.0,)"), std::string::npos) << *text;

    // This drops provider and language along with the old threshold. A number inside a string is
    // not parsed.
    set_extra("asr", {{"tessivane_gateway", {{"turn_detection_threshold", "0.5"}}}});
    EXPECT_FALSE(build_report(link, "auto", std::nullopt)->settings_snapshot.turn_detection_threshold);
}

TEST_F(ReportTest, SessionsHoldTheBackendsTokenCounts) {
    ipc::init_backend_usage(link);
    // One non-zero count is enough to make a session: 10 in and 0 out is listed.
    ipc::record_backend_usage(link, 10, 0, "openai", std::nullopt, "s-1");
    auto r = build_report(link, "auto", std::nullopt);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->sessions.size(), 1u);
    const UsageSession& s = r->sessions[0];
    EXPECT_EQ(s.tokens_input, 10u);
    EXPECT_EQ(s.tokens_output, 0u);
    EXPECT_EQ(s.provider, "openai");
    EXPECT_EQ(s.disconnect_count, 0u);
    // The session id "s-1" was recorded above but is not passed on to the report.
    EXPECT_FALSE(s.session_id || s.duration_seconds);
    // A named provider does not make a session when both counts are zero.
    ipc::record_backend_usage(link, 0, 0, "openai", std::nullopt, std::nullopt);
    EXPECT_TRUE(build_report(link, "auto", std::nullopt)->sessions.empty());
}

TEST_F(ReportTest, MeasuredSizeIsTheTextWithItsOwnFigureWrittenAsZero) {
    write_log(errors(3, 10));
    // The empty comment is present, so its quotes are already in the measured size, and each ASCII
    // character added later costs exactly one byte.
    auto probe = build_report(link, "manual", "");
    ASSERT_TRUE(probe.ok());
    // Guards the unsigned subtraction below, which would wrap to a huge length.
    ASSERT_LT(probe->report_size_bytes, 1234u);
    // Fills the report up to exactly 1234 bytes: a probe of 700 would need 534 characters.
    auto r = build_report(link, "manual", std::string(1234 - probe->report_size_bytes, 'c'));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->report_size_bytes, 1234u);
    EXPECT_EQ(r->log_summary.size(), 3u);
    // The size was measured with its own field as the single digit 0. Writing 1234 there takes
    // four digits, so the text has 1234 + 3 = 1237 bytes.
    EXPECT_EQ(report_compact_text(*r)->size(), 1237u);
    // The upload value orders its keys differently, which leaves the length unchanged.
    auto sent = util::json::write_compact(*report_to_json(*r));
    EXPECT_EQ(sent->size(), 1237u);
}

TEST_F(ReportTest, NewestLogEntriesGoFirstWhenOverTheLimit) {
    // 50 distinct records of 1,500 bytes each (a number, then "错"): 50 do not fit.
    std::string filler;
    // Each character takes three bytes in UTF-8, so the filler is 1491 bytes. The limit has to be
    // applied to bytes, not to characters.
    for (int i = 0; i < 497; ++i) filler += "错";
    std::string log;
    // Numbers from 100 to 149 keep the records equally long and let the first three characters
    // identify each one.
    for (int i = 0; i < 50; ++i) log += "2026-01-02 03:04:05\n[APP] ERROR\n" + std::to_string(100 + i) + filler + "\n";
    write_log(log);
    auto r = build_report(link, "auto", std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_LT(r->log_summary.size(), 50u);
    EXPECT_GT(r->log_summary.size(), 25u);
    // What is left are the oldest records, in file order: the newest went first.
    for (size_t i = 0; i < r->log_summary.size(); ++i)
        EXPECT_EQ(r->log_summary[i].message.substr(0, 3), std::to_string(100 + i)) << i;
    EXPECT_LE(r->report_size_bytes, REPORT_SIZE_LIMIT);
    // Shows that trimming stopped as soon as the report fitted. A copy of the last kept record is
    // as large as a dropped one, and the size field is set to 0 as it is for measuring.
    DiagnosticReport one_more = *r;
    one_more.log_summary.push_back(r->log_summary.back());
    one_more.report_size_bytes = 0;
    EXPECT_GT(report_compact_text(one_more)->size(), REPORT_SIZE_LIMIT);

    // The comment alone is over the limit. All log entries go, the comment stays whole, and the
    // report is still returned with its real size.
    auto huge = build_report(link, "manual", std::string(60'000, 'c'));
    ASSERT_TRUE(huge.ok());
    EXPECT_TRUE(huge->log_summary.empty());
    EXPECT_GT(huge->report_size_bytes, REPORT_SIZE_LIMIT);
}

TEST_F(ReportTest, UploadValueListsKeysInByteOrderAndNullsForAbsentValues) {
    write_log(errors(1, 3));
    ipc::init_backend_usage(link);
    ipc::record_backend_usage(link, 1, 2, "p", std::nullopt, std::nullopt);
    auto r = build_report(link, "auto", std::nullopt);
    auto text = util::json::write_compact(*report_to_json(*r));
    ASSERT_TRUE(text.ok());
    const json v = json::parse(*text);
    // An absent value is written as null; its key is not left out.
    EXPECT_TRUE(v["user_comment"].is_null());
    EXPECT_TRUE(v["client_info"]["machine_id"].is_null());
    // The gaps between the fragments are the client version, the OS version and the report size.
    // The raw text is searched because a parsed json object sorts its keys by itself and would
    // hide a wrong order.
    const std::string order[] = {
        R"({"client_info":{"client_version":")",
        R"(","machine_id":null,"os":"linux","os_version":")",
        R"(","version":"0.4.53"},"kind":"auto","log_summary":[{"level":"ERROR","logger":"APP","message":"eee","timestamp":"2026-01-02 03:04:05"}],"report_size_bytes":)",
        R"(,"sessions":[{"disconnect_count":0,"duration_seconds":null,"provider":"p","session_id":null,"tokens_input":1,"tokens_output":2}],"settings_snapshot":{"asr_provider":null,"audio_channels":2,"capture_mode":"loopback","source_language":null,"target_language":null,"turn_detection_threshold":null},"user_comment":null})",
    };
    size_t at = 0;
    for (const std::string& part : order) {
        // Each search starts behind the previous match, so fragments that are present but in the
        // wrong order fail.
        size_t found = text->find(part, at);
        ASSERT_NE(found, std::string::npos) << part << "\n in " << *text;
        at = found + part.size();
    }
}

TEST(ClientInfo, TellsTheTruthAboutTheMachine) {
    const ClientInfo c = client_info();
    EXPECT_EQ(c.os, "linux");
    EXPECT_EQ(c.version, "0.4.53");
    EXPECT_EQ(c.client_version, "0.4.53");
    EXPECT_FALSE(c.machine_id);
    ASSERT_TRUE(c.os_version);
    // The reported version is the readable OS name, the same one that os_info gives.
    EXPECT_EQ(*c.os_version, os_info().pretty_name);
    EXPECT_NE(*c.os_version, "windows");
}

// Both the os-release text and the kernel release are passed in, so the result does not depend on
// the machine. The readable name is PRETTY_NAME, else NAME with VERSION_ID, else Linux with the
// kernel release.
TEST(OsInfo, ReadsOsReleaseAndFallsBackToTheKernel) {
    const OsInfo debian = os_info_from(
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n# c\nID=debian\n",
        "6.1.0");
    EXPECT_EQ(debian.pretty_name, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(debian.name, "Debian GNU/Linux");
    EXPECT_EQ(debian.version_id, "12");
    // Single quotes are stripped like double ones, and without a version no space is left at the
    // end.
    EXPECT_EQ(os_info_from("NAME='Arch Linux'\n", "6.9").pretty_name, "Arch Linux");
    EXPECT_EQ(os_info_from("NAME=Foo\nVERSION_ID=3.1\n", "6.9").pretty_name, "Foo 3.1");
    // The kernel release goes into the readable name, while the plain name stays Linux.
    const OsInfo bare = os_info_from("", "6.1.0-18-amd64");
    EXPECT_EQ(bare.pretty_name, "Linux 6.1.0-18-amd64");
    EXPECT_EQ(bare.name, "Linux");
}

}  // namespace
