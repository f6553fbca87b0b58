// The program's own tools end to end: a sound played under the private desktop becomes a
// subtitle that `tessivane-cmd get_subtitle_history` then lists, and `tessivane-cmd
// download_model` follows a download to its end, printing its events.
#include "models/install.hpp"

#include "support/app_process.hpp"
#include "support/fake_service.hpp"
#include "support/zip_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sstream>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Both tests go through run_tool, which starts the command tool in a shell with APPDATA set to the
// test's own folder and returns its exit status and both output streams. The first test keeps the
// whole program running on that same folder meanwhile. The second starts no program: it gives the
// tool a local HTTP service and a manifest written beforehand, then reads progress and errors from
// standard error.
constexpr const char* BINARY = TESSIVANE_BINARY_DIR "/tessivane";
constexpr const char* COMMAND_TOOL = TESSIVANE_BINARY_DIR "/tessivane-cmd";

struct ToolRun {
    int status = -1;
    std::string out, err;
};

ToolRun run_tool(const fs::path& appdata, const std::string& command, const std::string& args) {
    fs::path out = appdata / "tool.out", err = appdata / "tool.err";
    // Both streams go to files, so the echoed exit status is all the shell prints, and a failing
    // tool still yields one. The single quotes keep the JSON's double quotes intact, so args must
    // hold no single quote.
    std::string line = "APPDATA=" + appdata.string() + " " + COMMAND_TOOL + " " + command + " '" + args + "' >" +
                       out.string() + " 2>" + err.string() + "; echo $?";
    auto status = support::run_output(line);
    ToolRun r;
    r.status = status ? std::stoi(*status) : -1;
    r.out = test::read_bytes(out);
    r.err = test::read_bytes(err);
    return r;
}

TEST(ModelsRoad, HeardSoundIsListedByTheHistoryTool) {
    support::ProgramEnv env(BINARY);
    const fs::path sound = env.appdata() / "tone.wav";
    ASSERT_TRUE(support::run_output("sox -n -r 48000 -c 2 -b 16 " + sound.string() +
                                    " synth 1.2 sine 440 vol 0.5 : synth 1.5 whitenoise vol 0.002"));
    support::Program p(env);
    // Capture must be running before the sound starts: it is played only once.
    ASSERT_TRUE(p.wait_for_log("IPC", "asr_connection state=ok", support::START_LIMIT));
    ASSERT_TRUE(p.wait_for_log("AUDIO", "capture format: "));
    ASSERT_TRUE(support::run_output("paplay -d tessivane_speakers " + sound.string() + " >/dev/null 2>&1 &"));
    ASSERT_TRUE(p.wait_for_log("IPC", "subtitle message source_len=16 has_translated=true is_final=true"));

    nlohmann::json page;
    // A partial or non-JSON answer parses to a discarded value instead of throwing, so it just
    // leads to another try.
    ASSERT_TRUE(support::poll_until(support::STEP_LIMIT, [&] {
        auto r = run_tool(env.appdata(), "get_subtitle_history", R"({"limit": 5})");
        page = nlohmann::json::parse(r.out, nullptr, false);
        return r.status == 0 && page.is_object() && page.value("count", 0) > 0;
    })) << page.dump();
    const auto& item = page["items"][0];
    EXPECT_EQ(item["source_text"].get<std::string>().rfind("a sound of ", 0), 0u) << item.dump();
    EXPECT_EQ(item["translated_text"].get<std::string>().rfind("一段 ", 0), 0u);
    EXPECT_EQ(item["source_language"], "en");

    p.send_signal(SIGTERM);
    p.wait_exit();
}

TEST(ModelsRoad, CommandToolFollowsADownload) {
    auto appdata = support::make_temp_dir("tessivane-cmd-download");
    auto models = appdata / "com.tessivane.desktop" / "models";
    test::FakeService service;
    test::write_zip(appdata / "m.zip", {test::ZipEntry::file("m/model.bin", std::string(2'000'000, 'w'))});
    std::string archive = test::read_bytes(appdata / "m.zip");
    // The manifest gives no archive address: base_url and the id "m" lead to /m.zip.
    service.serve_file("/m.zip", archive);
    // The build's service host cannot be reached, so the download takes the cached manifest.
    test::write_bytes(models / ".manifest-cache.json",
                      R"({"base_url": ")" + service.base_url() + R"(", "models": [{"id": "m", "sha256": ")" +
                          *models::sha256_file(appdata / "m.zip") + R"("}, {"id": "bad", "sha256": "00"}]})");

    auto ok = run_tool(appdata, "download_model", R"({"id": "m"})");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "null\n");
    std::vector<std::string> statuses;
    std::istringstream lines(ok.err);
    for (std::string line; std::getline(lines, line);) {
        // Standard error mixes JSON events with plain text; lines that don't parse are skipped.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_object() && j.value("event", "") == "model-download-progress") statuses.push_back(j["payload"]["status"]);
    }
    // An assertion that stops the test, since front() and end() - 3 need enough elements.
    ASSERT_GE(statuses.size(), 5u) << ok.err;
    EXPECT_EQ(statuses.front(), "downloading");
    EXPECT_EQ(std::vector<std::string>(statuses.end() - 3, statuses.end()),
              (std::vector<std::string>{"verifying", "extracting", "done"}));
    EXPECT_EQ(fs::file_size(models / "m" / "model.bin"), 2'000'000u);

    // The archive itself is intact, but "00" can never equal a 64-digit SHA-256, so the download
    // completes and the check fails.
    service.serve_file("/bad.zip", archive);
    auto bad = run_tool(appdata, "download_model", R"({"id": "bad"})");
    EXPECT_EQ(bad.status, 1);
    // The leading newline requires earlier output before the message, here the progress events.
    EXPECT_NE(bad.err.find("\n下载文件校验失败（sha256 不匹配），已删除临时文件\n"), std::string::npos) << bad.err;

    auto invalid = run_tool(appdata, "download_model", R"({"id": "../x"})");
    EXPECT_EQ(invalid.status, 1);
    // Comparing the whole text also shows that no progress event came before the refusal.
    EXPECT_EQ(invalid.err, "非法模型 id: ../x\n");
    fs::remove_all(appdata);
}

}  // namespace
