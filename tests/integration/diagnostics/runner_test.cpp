// The check runner against the fake account service: six results in the fixed order, the
// remote checks' verdicts, their limit, and a service that cannot be reached.
#include "diag_fixture.hpp"
#include "diagnostics/local_checks.hpp"
#include "diagnostics/remote_checks.hpp"
#include "diagnostics/runner.hpp"

#include <boost/asio/ip/tcp.hpp>

using namespace diagnostics;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Runs the check runner and single checks against a fake service whose replies each test chooses.
// The full runner gives JSON objects in a fixed order, so tests pick results by index once the
// names have been compared with ORDER; single checks give a CheckResult. The coroutine checks go
// through run(), which blocks until they finish, while the speech recognition check is called
// directly and reads the settings and the sandbox's model folders.
class RunnerTest : public diagtest::DiagnosticsFixture {};

// Reduces the results to their names, so one comparison with ORDER covers both their count and
// their order.
std::vector<std::string> names(const std::vector<json>& results) {
    std::vector<std::string> out;
    for (const json& r : results) out.push_back(r["name"]);
    return out;
}

// The tests index by this order: 0 is backend, 1 is ipc and 5 is network.
const std::vector<std::string> ORDER = {"backend", "ipc", "audio", "asr", "translation", "network"};

TEST_F(RunnerTest, SixResultsInOrderWithHealthyService) {
    service.route("GET", "/api/v1/health", test::FakeReply::json(200, "{}"));
    const auto results = run(run_diagnostic_checks(link));
    ASSERT_EQ(names(results), ORDER);
    EXPECT_EQ(results[0]["status"], "ok");
    EXPECT_EQ(results[0]["message"], "");
    // A passing check leaves the key out instead of writing null.
    EXPECT_FALSE(results[0].contains("code"));
    EXPECT_EQ(results[5]["status"], "ok");  // the unrouted HEAD answers 404
    EXPECT_EQ(results[5]["message"], "服务器连接正常");
    EXPECT_EQ(results[1]["status"], "error");  // no backend link in this process
    EXPECT_EQ(service.count("HEAD", "/api/v1/desktop/updates"), 1u);
    for (const auto& r : service.requests()) EXPECT_FALSE(r.header("authorization")) << r.path;
}

TEST_F(RunnerTest, HealthVerdicts) {
    // A backend is ok only with status 200 and a JSON body, of whatever shape: [1] passes, while
    // an empty 200, a 204, plain text and the error statuses give a warning.
    const std::pair<test::FakeReply, CheckStatus> rows[] = {
        {test::FakeReply::json(200, "[1]"), CheckStatus::ok},
        {test::FakeReply::json(200, ""), CheckStatus::warn},
        {test::FakeReply::empty(204), CheckStatus::warn},
        {test::FakeReply::text(200, "ok"), CheckStatus::warn},
        {test::FakeReply::json(401, "{}"), CheckStatus::warn},
        {test::FakeReply::json(503, "{}"), CheckStatus::warn},
    };
    for (const auto& [reply, status] : rows) {
        service.route("GET", "/api/v1/health", reply);
        const CheckResult r = run(check_backend());
        EXPECT_EQ(r.status, status) << reply.status << " '" << reply.body << "'";
        EXPECT_EQ(r.message, status == CheckStatus::ok ? "" : "后端健康检查失败");
    }
    EXPECT_EQ(service.requests().size(), std::size(rows));  // no token renewal, no retry
    // For the network check an answer is enough, whatever its status: 503 passes here as 404 does
    // in the healthy run.
    service.route("HEAD", "/api/v1/desktop/updates", test::FakeReply::empty(503));
    EXPECT_EQ(run(check_network()).status, CheckStatus::ok);
}

TEST_F(RunnerTest, AServiceThatNeverAnswersTimesOutAtTheLimit) {
    test::FakeReply stall;
    stall.mode = test::FakeReply::Mode::Stall;
    // The star covers whichever method a check uses, so both remote checks hang.
    service.route("*", "/api/v1/health", stall);
    service.route("*", "/api/v1/desktop/updates", stall);
    const auto started = std::chrono::steady_clock::now();
    const auto results = run(run_diagnostic_checks(link));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(names(results), ORDER);
    for (const json& r : {results[0], results[5]}) {
        EXPECT_EQ(r["status"], "error") << r.dump();
        // The text is fixed and names 5s even though the fixture has set the limit to 400 ms.
        EXPECT_EQ(r["message"], "检查超时（>5s）");
        // The lower bound is the fixture's remote_check_limit; the upper one leaves room for a
        // slow machine.
        EXPECT_GE(r["duration_ms"].get<std::uint64_t>(), 400u);
        EXPECT_LT(r["duration_ms"].get<std::uint64_t>(), 3000u);
    }
    EXPECT_LT(took, 3s);  // together, not one after the other
}

TEST_F(RunnerTest, ARefusedPortIsAnErrorForNetworkAndAWarningForBackend) {
    std::uint16_t port;
    {
        // Port 0 lets the system pick a free port. The acceptor closes at the end of this block,
        // so connections to that port are refused afterwards.
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Replaces the fake service's address set by the fixture; the next fixture's constructor sets
    // its own again.
    net::set_endpoints_for_testing({base, base, base, ""});
    const auto results = run(run_diagnostic_checks(link));
    ASSERT_EQ(names(results), ORDER);
    EXPECT_EQ(results[5]["status"], "error");
    EXPECT_EQ(results[5]["message"], "无法连接服务器");
    EXPECT_EQ(results[0]["status"], "warn");
    EXPECT_EQ(results[0]["message"], "后端健康检查失败");
    // Finishing under the 400 ms limit shows that the refusal itself was reported, not a time-out.
    EXPECT_LT(results[5]["duration_ms"].get<std::uint64_t>(), 400u);
}

TEST_F(RunnerTest, AsrCheckLooksForTheLocalModelFolder) {
    const auto models = sandbox.app_dir() / "models";
    std::filesystem::create_directories(models / "faster-whisper-base");
    // A plain file with the model's name must not pass for a downloaded model.
    sandbox.write(models / "faster-whisper-tiny", "not a folder");
    // Without a model the base folder is looked for and found. The tiny entry is a file, so it
    // counts as missing. Nothing here creates a folder for small, yet no code is expected for it.
    const std::pair<json, std::optional<std::string>> rows[] = {
        {{{"provider", "faster_whisper"}}, std::nullopt},
        {{{"provider", "faster_whisper"}, {"model", "tiny"}}, "local_model_missing"},
        {{{"provider", "faster_whisper"}, {"model", "small"}}, std::nullopt},
    };
    for (const auto& [asr, code] : rows) {
        set_extra("asr", asr);
        const CheckResult r = check_asr(*link);
        EXPECT_EQ(r.code, code) << asr.dump();
        if (!code) {
            // Past the folder check, the next obstacle is the fixture's link, which was never
            // connected.
            EXPECT_EQ(r.message, "IPC 未连接，无法查询识别服务状态") << asr.dump();
        }
    }
    // This removes only an empty directory, which this one still is.
    std::filesystem::remove(models / "faster-whisper-base");
    set_extra("asr", {{"provider", "faster_whisper"}});
    // With no model in the settings, the message names the default that was looked for.
    EXPECT_EQ(check_asr(*link).message, "本地模型未下载（faster-whisper-base），请在设置 → AI 服务中下载");
}

}  // namespace
