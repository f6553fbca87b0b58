// The verdicts of the local checks as pure functions, the duration rule and the result's JSON.
#include "diagnostics/check_result.hpp"
#include "diagnostics/local_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace diagnostics;
using nlohmann::json;

namespace {

// Runs the verdict functions over tables of inputs and compares the status, message and code they
// return. The verdicts take plain values and need no device, connection or settings file.
// expect_result makes the comparison for the table tests and puts the row's label into a failure.
// The last tests cover the blank-text rule, the cut to whole milliseconds and the JSON form of a
// result.
struct Expect {
    CheckStatus status;
    std::string message;
    std::optional<std::string> code;
};

// Uses EXPECT throughout, so one bad row shows all its wrong fields and the later rows still run.
// The duration is not compared.
void expect_result(const CheckResult& r, const char* name, const Expect& e, const std::string& row) {
    EXPECT_EQ(r.name, name) << row;
    EXPECT_EQ(r.status, e.status) << row;
    EXPECT_EQ(r.message, e.message) << row;
    EXPECT_EQ(r.code, e.code) << row;
}

// The checks have an order: a stale heartbeat is an error whatever the level, then a level above
// zero is fine, and then the length of the silence picks the warning.
TEST(AudioVerdict, Table) {
    struct Row {
        bool fresh;
        float level;
        // Seconds, or empty when unknown. An unknown time gives the plain warning without a code.
        std::optional<std::uint64_t> since;
        Expect want;
    };
    // The long-silence warning starts at 30: 29 gives no code, 30 gives no_audio_30s, and at 31
    // the text still says 30. Even a level of 1e-9 is sound. NaN counts as silence, because
    // comparing it with zero is false.
    const Row rows[] = {
        {false, 0.5f, 3, {CheckStatus::error, "音频捕获未运行（未检测到采集线程）", std::nullopt}},
        {true, 0.5f, 100, {CheckStatus::ok, "音频输入正常", std::nullopt}},
        {true, 1e-9f, 100, {CheckStatus::ok, "音频输入正常", std::nullopt}},
        {true, 0.0f, 29, {CheckStatus::warn, "检测到无音频输入，检查播放设备/静音", std::nullopt}},
        {true, 0.0f, 30, {CheckStatus::warn, "检测到 30 秒无音频输入，检查播放设备/静音", "no_audio_30s"}},
        {true, 0.0f, std::nullopt, {CheckStatus::warn, "检测到无音频输入，检查播放设备/静音", std::nullopt}},
        {true, std::nanf(""), 31, {CheckStatus::warn, "检测到 30 秒无音频输入，检查播放设备/静音", "no_audio_30s"}},
    };
    // The index is the label, so keep the rows' order in mind when reading a failure.
    for (size_t i = 0; i < std::size(rows); ++i)
        expect_result(audio_verdict(rows[i].fresh, rows[i].level, rows[i].since), "audio", rows[i].want,
                      "row " + std::to_string(i));
}

TEST(IpcVerdict, ADownLinkTellsTheBackendsLastExit) {
    // Ends with a line break, which the verdict keeps as it appends the text.
    const std::string exit = "python backend pid=7 exited (exit status 1): No module named 'speech_model'\n";
    // While the link is up, an earlier exit is ignored.
    expect_result(ipc_verdict(true, exit), "ipc", {CheckStatus::ok, "与后端通信正常", std::nullopt}, "up");
    expect_result(ipc_verdict(false), "ipc", {CheckStatus::error, "后端通信未连接（IPC WebSocket 断开）", std::nullopt},
                  "down");
    expect_result(ipc_verdict(false, exit), "ipc",
                  {CheckStatus::error, "后端通信未连接（IPC WebSocket 断开）；后端进程已退出：" + exit, std::nullopt},
                  "down after an exit");
}

// Takes the time of the last beat and the current time in seconds. At 1000 a beat from 997 is 3 s
// old and fresh; one from 996 is 4 s old and stale.
TEST(AudioVerdict, HeartbeatIsFreshBelowFourSeconds) {
    EXPECT_FALSE(heartbeat_fresh(0, 1000));
    EXPECT_TRUE(heartbeat_fresh(997, 1000));
    EXPECT_FALSE(heartbeat_fresh(996, 1000));
    EXPECT_TRUE(heartbeat_fresh(1002, 1000));  // a clock that went back counts as 0 s old
}

// A link that is down hides the backend's state, so it gets its own warning. An empty backend name
// and "none" mean the same. The two gateway rows differ in the session flag alone, which turns the
// warning into ok.
TEST(AsrVerdict, Table) {
    struct Row {
        bool ipc;
        std::string configured, backend;
        bool session;
        // Name of a model that is not downloaded. It goes into the message and outranks a running
        // backend.
        std::optional<std::string> missing;
        Expect want;
    };
    const Row rows[] = {
        {true, "faster_whisper", "faster_whisper", true, "faster-whisper-base",
         {CheckStatus::warn, "本地模型未下载（faster-whisper-base），请在设置 → AI 服务中下载", "local_model_missing"}},
        {false, "x", "x", true, std::nullopt, {CheckStatus::warn, "IPC 未连接，无法查询识别服务状态", std::nullopt}},
        {true, "x", "", true, std::nullopt, {CheckStatus::warn, "识别服务未初始化（后端尚未加载 ASR 引擎）", std::nullopt}},
        {true, "x", "none", true, std::nullopt,
         {CheckStatus::warn, "识别服务未初始化（后端尚未加载 ASR 引擎）", std::nullopt}},
        {true, "tessivane_gateway", "tessivane_gateway", false, std::nullopt,
         {CheckStatus::warn, "已捕获但未建立翻译会话（托管网关会话未连接）", std::nullopt}},
        {true, "tessivane_gateway", "tessivane_gateway", true, std::nullopt,
         {CheckStatus::ok, "识别服务运行中", std::nullopt}},
        {true, " tessivane_gateway", "x", false, std::nullopt, {CheckStatus::ok, "识别服务运行中", std::nullopt}},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        expect_result(asr_verdict(r.ipc, r.configured, r.backend, r.session, r.missing), "asr", r.want,
                      "row " + std::to_string(i));
    }
}

// With the gateway as speech service the section is not needed, so even null is fine. Otherwise
// the provider is checked first, then the target language, then that provider's own fields: openai
// with a blank language and no key reports the language.
TEST(TranslationVerdict, Table) {
    struct Row {
        json section;
        std::string asr;
        Expect want;
    };
    const Row rows[] = {
        {json(), "tessivane_gateway", {CheckStatus::ok, "托管网关内置翻译", std::nullopt}},
        {json::object(), "", {CheckStatus::error, "未配置翻译服务", std::nullopt}},
        {{{"provider", " none "}, {"target_language", "en"}}, "", {CheckStatus::error, "未配置翻译服务", std::nullopt}},
        {{{"provider", 3}, {"target_language", "en"}}, "", {CheckStatus::error, "未配置翻译服务", std::nullopt}},
        {{{"provider", "None"}, {"target_language", "en"}}, "", {CheckStatus::warn, "未知翻译服务：None", std::nullopt}},
        {{{"provider", "openai"}, {"target_language", "   "}}, "", {CheckStatus::error, "未配置目标语言", std::nullopt}},
        {{{"provider", " openai "}, {"target_language", "en"}, {"openai", {{"api_key", "k"}}}},
         "",
         {CheckStatus::ok, "翻译服务已配置（openai）", std::nullopt}},
        {{{"provider", "deepseek"}, {"target_language", "en"}, {"deepseek", {{"api_key", "\u3000"}}}},
         "",
         {CheckStatus::error, "已选择 deepseek 但缺少 API Key", std::nullopt}},
        {{{"provider", "ollama"}, {"target_language", "en"}}, "",
         {CheckStatus::error, "已选择 ollama 但缺少服务地址", std::nullopt}},
        {{{"provider", "lm_studio"}, {"target_language", "en"}, {"lm_studio", {{"base_url", "http://x"}}}},
         "",
         {CheckStatus::ok, "翻译服务已配置（lm_studio）", std::nullopt}},
        {{{"provider", "xunfei"}, {"target_language", "en"}, {"xunfei", {{"app_id", "a"}, {"api_key", "b"}, {"api_secret", ""}}}},
         "",
         {CheckStatus::error, "讯飞翻译缺少 app_id/api_key/api_secret", std::nullopt}},
        {{{"provider", "xunfei"}, {"target_language", "en"}, {"xunfei", {{"app_id", "a"}, {"api_key", "b"}, {"api_secret", "c"}}}},
         "",
         {CheckStatus::ok, "翻译服务已配置（xunfei）", std::nullopt}},
        {{{"provider", "OpenAI"}, {"target_language", "en"}}, "", {CheckStatus::warn, "未知翻译服务：OpenAI", std::nullopt}},
    };
    for (size_t i = 0; i < std::size(rows); ++i)
        expect_result(translation_verdict(rows[i].section, rows[i].asr), "translation", rows[i].want,
                      "row " + std::to_string(i) + " " + rows[i].section.dump());
}

// Spaces around real text are allowed. Wrong types and missing keys give false and do not throw.
TEST(HasFilledText, OnlyNonBlankStringsOfAnObject) {
    EXPECT_TRUE(has_filled_text({{"k", " x "}}, "k"));
    EXPECT_FALSE(has_filled_text({{"k", " \t\n"}}, "k"));
    EXPECT_FALSE(has_filled_text({{"k", 1}}, "k"));
    // An array that contains the key as an element is still not an object with that key.
    EXPECT_FALSE(has_filled_text(json::array({"k"}), "k"));
    EXPECT_FALSE(has_filled_text(json::object(), "k"));
}

TEST(CheckResult, DurationIsTruncatedToWholeMilliseconds) {
    using namespace std::chrono;
    // 1.9999 ms gives 1, not 2.
    EXPECT_EQ(elapsed_ms(nanoseconds(1'999'900)), 1u);
    // Whole seconds are included: 2000 ms plus 3.999999 ms is cut to 2003.
    EXPECT_EQ(elapsed_ms(seconds(2) + nanoseconds(3'999'999)), 2003u);
}

TEST(CheckResult, CodeKeyOnlyWhenSet) {
    const json without = to_json(CheckResult{"ipc", CheckStatus::ok, 3, "与后端通信正常", std::nullopt});
    // Comparing parsed values ignores key order, so this checks keys and values, not the layout of
    // the text.
    EXPECT_EQ(without, json::parse(R"({"name":"ipc","status":"ok","duration_ms":3,"message":"与后端通信正常"})"));
    EXPECT_FALSE(without.contains("code"));
    const json with = to_json(CheckResult{"audio", CheckStatus::warn, 0, "m", "no_audio_30s"});
    EXPECT_EQ(with["code"], "no_audio_30s");
    EXPECT_EQ(with["status"], "warn");
    // The JSON library keeps signed and unsigned integers apart, so a signed duration would fail
    // here even with the value 0.
    EXPECT_TRUE(with["duration_ms"].is_number_unsigned());
}

}  // namespace
