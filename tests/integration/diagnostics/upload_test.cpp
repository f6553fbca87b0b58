// Feedback and the automatic report against the fake account service: the request on the wire,
// the answers and error texts, the crash-report switch and the automatic report's rules.
#include "config/tokens.hpp"
#include "diag_fixture.hpp"
#include "diagnostics/auto_report.hpp"
#include "diagnostics/upload.hpp"
#include "ipc/link_state.hpp"
#include "util/time.hpp"

#include <thread>

using namespace diagnostics;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Sends manual feedback and the automatic report to the fake service and checks the request, the
// answer and the log lines. submit_feedback, upload_report and auto_report_task all end at this
// one path, so a test tells what was sent by counting its POSTs. The automatic task also takes a
// shared state object whose flag allows one successful report, and it looks at the link's last
// audio time before sending.
constexpr const char* PATH = "/api/v1/feedback/diagnostic";

class UploadTest : public diagtest::DiagnosticsFixture {
protected:
    UploadTest() {
        // The default answer is success; tests that need another one route the same path again,
        // which replaces it.
        service.route("POST", PATH, test::FakeReply::json(200, "{}"));
    }
    std::vector<std::string> diag_log() const { return records("[DIAG] INFO\n"); }
    // Collects the line that follows each occurrence of the header. With the 12-character header
    // "[DIAG] INFO\n" found at 30 and the next line break at 60, it takes 18 characters from 42. A
    // last line without a break is taken to the end of the log.
    std::vector<std::string> records(const std::string& header) const {
        std::vector<std::string> out;
        const std::string log = sandbox.log_text();
        for (size_t at = log.find(header); at != std::string::npos; at = log.find(header, at + 1)) {
            const size_t start = at + header.size();
            out.push_back(log.substr(start, log.find('\n', start) - start));
        }
        return out;
    }
    // Lives as long as one test, so runs within a test share the sent flag and every test starts
    // with a new one.
    std::shared_ptr<AutoReportState> report = std::make_shared<AutoReportState>();
    // Searching backwards from position 0 can match only at the start of a line, so callers may
    // give just the beginning of a message.
    static bool contains(const std::vector<std::string>& lines, const std::string& prefix) {
        for (const auto& l : lines)
            if (l.rfind(prefix, 0) == 0) return true;
        return false;
    }
};

// Counts repeated headers, which looking up a single value would not reveal. Names are compared
// exactly, so the caller passes them in lower case.
size_t header_count(const test::FakeRequest& r, const std::string& name) {
    size_t n = 0;
    for (const auto& [k, v] : r.headers) n += k == name;
    return n;
}

TEST_F(UploadTest, FeedbackGoesOutAsSortedCompactJsonWithOneContentType) {
    auto answer = run(submit_feedback(link, "  it stutters ", "performance"));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, "反馈已提交");
    ASSERT_EQ(service.count("POST", PATH), 1u);
    const test::FakeRequest r = service.requests().back();
    EXPECT_EQ(header_count(r, "content-type"), 1u);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_FALSE(r.header("authorization"));
    const json body = json::parse(r.body);
    // Parsing sorts the keys and dump() writes compact text, so the two match only if the body was
    // sent in that form.
    EXPECT_EQ(body.dump(), r.body);  // keys in byte order at every level, no blanks
    EXPECT_EQ(body["kind"], "manual");
    // The blanks around the comment are trimmed and the category goes in front in brackets.
    EXPECT_EQ(body["user_comment"], "[performance] it stutters");
    EXPECT_EQ(body["client_info"]["os"], "linux");
    EXPECT_TRUE(contains(diag_log(), "report uploaded: " + std::to_string(body["report_size_bytes"].get<std::uint64_t>()) +
                                         " bytes"));
}

TEST_F(UploadTest, StoredTokenIsSentAsBearer) {
    ASSERT_TRUE(config::set_auth_token("tok-123").ok());
    ASSERT_TRUE(run(upload_report(link, "auto", std::nullopt)).ok());
    EXPECT_EQ(service.requests().back().header("authorization"), "Bearer tok-123");
}

TEST_F(UploadTest, ErrorAnswersAndTransportFailures) {
    service.route("POST", PATH, test::FakeReply::text(401, "token expired"));
    auto unauthorized = run(submit_feedback(link, "x", std::nullopt));
    ASSERT_FALSE(unauthorized.ok());
    // The error is built from the status, its reason phrase and the answer's body.
    EXPECT_EQ(unauthorized.error(), "feedback upload failed: 401 Unauthorized token expired");
    EXPECT_EQ(service.requests().size(), 1u);  // no renewal, no retry

    // Success is not limited to 200: an empty 204 and a 201 are accepted too.
    service.route("POST", PATH, test::FakeReply::empty(204));
    EXPECT_TRUE(run(submit_feedback(link, "x", std::nullopt)).ok());
    service.route("POST", PATH, test::FakeReply::json(201, "{}"));
    EXPECT_TRUE(run(submit_feedback(link, "x", std::nullopt)).ok());

    test::FakeReply stall;
    stall.mode = test::FakeReply::Mode::Stall;
    service.route("POST", PATH, stall);
    const auto started = std::chrono::steady_clock::now();
    auto stalled = run(submit_feedback(link, "x", std::nullopt));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(stalled.ok());
    // Without an HTTP answer the prefix is "upload error"; a refused request says "upload failed".
    EXPECT_EQ(stalled.error().rfind("feedback upload error: ", 0), 0u) << stalled.error();
}

TEST_F(UploadTest, TheSwitchHoldsBackTheAutomaticReportButNotFeedback) {
    set_extra("crash_reports_enabled", false);
    auto answer = run(submit_feedback(link, "please look", "bug"));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(service.count("POST", PATH), 1u);
    EXPECT_FALSE(contains(diag_log(), "crash reports disabled by user setting, skipping report upload"));

    // A held-back report still returns ok, so only the count and the log show that nothing was
    // sent. The count stays at the one feedback request.
    ASSERT_TRUE(run(upload_report(link, "auto", std::nullopt)).ok());
    EXPECT_EQ(service.count("POST", PATH), 1u);
    EXPECT_TRUE(contains(diag_log(), "crash reports disabled by user setting, skipping report upload"));

    run(auto_report_task(link, report));
    EXPECT_EQ(service.count("POST", PATH), 1u);
    EXPECT_TRUE(contains(diag_log(), "crash reports disabled by user setting, skipping auto report"));
    // Skipping does not set the flag.
    EXPECT_FALSE(report->AUTO_REPORT_SENT);
}

TEST_F(UploadTest, AutomaticReportGoesOnceWithoutComment) {
    run(auto_report_task(link, report));
    // The second run gets the same state, finds the flag set and sends nothing.
    run(auto_report_task(link, report));
    ASSERT_EQ(service.count("POST", PATH), 1u);
    const json body = json::parse(service.requests().back().body);
    EXPECT_EQ(body["kind"], "auto");
    EXPECT_TRUE(body["user_comment"].is_null());
    EXPECT_TRUE(report->AUTO_REPORT_SENT);
}

TEST_F(UploadTest, AutomaticReportWaitsForAudioToPause) {
    link->LAST_AUDIO_SENT.install(std::make_shared<std::atomic<std::uint64_t>>(0));
    // Just after a second begins, so the second does not turn during the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(1010 - util::unix_millis() % 1000));
    const std::uint64_t now = util::unix_millis() / 1000;
    // Times are whole seconds. Audio sent 4 seconds ago still counts as active, while 5 seconds,
    // tested below, counts as a pause.
    link->LAST_AUDIO_SENT.get()->store(now - 4);
    run(auto_report_task(link, report));
    EXPECT_EQ(service.count("POST", PATH), 0u);
    EXPECT_TRUE(contains(diag_log(), "skipping auto report: audio is active"));

    // Lines up with the clock again, since the run above used part of the second: at 250 ms past,
    // it sleeps 760 ms and wakes 10 ms into the next one.
    std::this_thread::sleep_for(std::chrono::milliseconds(1010 - util::unix_millis() % 1000));
    link->LAST_AUDIO_SENT.get()->store(util::unix_millis() / 1000 - 5);
    run(auto_report_task(link, report));
    EXPECT_EQ(service.count("POST", PATH), 1u);
    link->LAST_AUDIO_SENT.get()->store(0);
}

TEST_F(UploadTest, AFailedAutomaticReportIsLoggedAndNotMarkedSent) {
    service.route("POST", PATH, test::FakeReply::text(500, "down\r\nfor maintenance"));
    run(auto_report_task(link, report));
    // The line break in the answer is logged as visible escapes, which keeps the record on the
    // single line that records() reads.
    EXPECT_TRUE(contains(diag_log(), "auto report failed: feedback upload failed: 500 Internal Server Error down\\r\\nfor"))
        << sandbox.log_text();
    // Only a successful upload sets the flag, so a failure does not use up the one report.
    EXPECT_FALSE(report->AUTO_REPORT_SENT);
}

}  // namespace
