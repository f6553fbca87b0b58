// The local checks: verdict tables and the reads of the link's, the capture's and the settings'
// values.
#include "diagnostics/local_checks.hpp"

#include "audio/published.hpp"
#include "config/store.hpp"
#include "ipc/backend.hpp"
#include "ipc/link_state.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

#include <array>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace diagnostics {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Builds a verdict with duration 0; the check functions pass it to check_result together with
// their start time.
CheckResult partial(const char* name, CheckStatus status, std::string message,
                    std::optional<std::string> code = std::nullopt) {
    return CheckResult{name, status, 0, std::move(message), std::move(code)};
}

// The pointer leads into `value`, so it must not outlive it. A value that is no object counts as
// having no members, which lets callers pass malformed settings without a test of their own.
const json* member(const json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The member as a text value, or nothing when missing or not a string.
std::optional<std::string> text_member(const json& value, const char* key) {
    const json* m = member(value, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

// Returns a copy, because check_asr passes temporary settings that are gone after the call. A
// missing section becomes an empty object, so every later lookup simply finds nothing.
json section(const config::Settings& settings, const char* name) {
    auto it = settings.extra.find(name);
    return it == settings.extra.end() ? json::object() : it->second;
}

std::uint64_t now_secs() { return util::unix_millis() / 1000; }

// Clamped at 0: when the clock was set back and `t` lies ahead of `now`, the unsigned difference
// would wrap to a huge age.
std::uint64_t since(std::uint64_t now, std::uint64_t t) { return now > t ? now - t : 0; }

// The models folder entry that the configured local model needs, when it is not there.
std::optional<std::string> missing_model_folder(const std::string& provider, const json& asr) {
    if (provider != "faster_whisper") return std::nullopt;
    // A model that is not set counts as "base", so the folder looked for is "faster-whisper-base".
    // Names other than "tiny" and "base" are not checked and never reported as missing.
    const std::string model = text_member(asr, "model").value_or("base");
    if (model != "tiny" && model != "base") return std::nullopt;
    const std::string folder = "faster-whisper-" + model;
    std::error_code ec;
    // With the error code the lookup does not throw; a folder that cannot be examined is reported
    // like one that is absent.
    if (std::filesystem::is_directory(config::app_data_dir() / "models" / folder, ec) && !ec) return std::nullopt;
    return folder;
}

}  // namespace

bool has_filled_text(const json& value, const char* key) {
    auto text = text_member(value, key);
    return text && !util::trim_white_space(*text).empty();
}

// At 104 a stamp of 101 is fresh and one of 100 is not. A stamp ahead of `now` has age 0 through
// since() and counts as fresh.
bool heartbeat_fresh(std::uint64_t heartbeat, std::uint64_t now) { return heartbeat != 0 && since(now, heartbeat) < 4; }

CheckResult ipc_verdict(bool connected, const std::string& last_exit) {
    if (connected) return partial("ipc", CheckStatus::ok, "与后端通信正常");
    if (!last_exit.empty())
        return partial("ipc", CheckStatus::error, "后端通信未连接（IPC WebSocket 断开）；后端进程已退出：" + last_exit);
    return partial("ipc", CheckStatus::error, "后端通信未连接（IPC WebSocket 断开）");
}

// The heartbeat is judged first, since the level means nothing when no capture thread keeps it up
// to date.
CheckResult audio_verdict(bool fresh, float level, std::optional<std::uint64_t> seconds_since_audible) {
    if (!fresh) return partial("audio", CheckStatus::error, "音频捕获未运行（未检测到采集线程）");
    if (level > 0.0f) return partial("audio", CheckStatus::ok, "音频输入正常");
    // Exactly 30 seconds already gets the code. Without a last audible time the length of the
    // silence is unknown, so the plain warning below applies.
    if (seconds_since_audible && *seconds_since_audible >= 30)
        return partial("audio", CheckStatus::warn, "检测到 30 秒无音频输入，检查播放设备/静音", "no_audio_30s");
    return partial("audio", CheckStatus::warn, "检测到无音频输入，检查播放设备/静音");
}

// The first problem found wins. The missing model comes before the link because it is known from
// settings and disk alone; the link comes before the backend's provider because that answer needs
// a connection.
CheckResult asr_verdict(bool ipc_connected, const std::string& configured_provider, const std::string& backend_provider,
                        bool backend_session, const std::optional<std::string>& missing_folder) {
    if (missing_folder)
        return partial("asr", CheckStatus::warn, "本地模型未下载（" + *missing_folder + "），请在设置 → AI 服务中下载",
                       "local_model_missing");
    if (!ipc_connected) return partial("asr", CheckStatus::warn, "IPC 未连接，无法查询识别服务状态");
    if (backend_provider.empty() || backend_provider == "none")
        return partial("asr", CheckStatus::warn, "识别服务未初始化（后端尚未加载 ASR 引擎）");
    // Only the hosted gateway needs a session; for other providers `backend_session` has no
    // effect.
    if (configured_provider == "tessivane_gateway" && !backend_session)
        return partial("asr", CheckStatus::warn, "已捕获但未建立翻译会话（托管网关会话未连接）");
    return partial("asr", CheckStatus::ok, "识别服务运行中");
}

// Judges the settings alone and contacts no service: "ok" means the needed fields are filled, not
// that a key or address works.
CheckResult translation_verdict(const json& translation, const std::string& asr_provider) {
    // The gateway translates by itself, so this returns before the translation section is looked
    // at; an empty section is fine here.
    if (asr_provider == "tessivane_gateway") return partial("translation", CheckStatus::ok, "托管网关内置翻译");
    const std::string provider(util::trim_white_space(text_member(translation, "provider").value_or("")));
    if (provider.empty() || provider == "none") return partial("translation", CheckStatus::error, "未配置翻译服务");
    if (!has_filled_text(translation, "target_language"))
        return partial("translation", CheckStatus::error, "未配置目标语言");
    // Each provider's own fields sit in a member named after it. When that is missing, the empty
    // object makes the tests below report the absent field.
    const json* found = member(translation, provider.c_str());
    const json config = found ? *found : json::object();

    // A provider in neither list and without a branch of its own ends in the "unknown" warning, so
    // a new one has to be added here with the field it requires.
    constexpr std::array<std::string_view, 5> KEYED = {"azure", "openai", "gemini", "deepseek", "openrouter"};
    constexpr std::array<std::string_view, 2> LOCAL = {"ollama", "lm_studio"};
    const std::string configured = "翻译服务已配置（" + provider + "）";
    for (std::string_view p : KEYED)
        if (provider == p)
            return has_filled_text(config, "api_key")
                       ? partial("translation", CheckStatus::ok, configured)
                       : partial("translation", CheckStatus::error, "已选择 " + provider + " 但缺少 API Key");
    for (std::string_view p : LOCAL)
        if (provider == p)
            return has_filled_text(config, "base_url")
                       ? partial("translation", CheckStatus::ok, configured)
                       : partial("translation", CheckStatus::error, "已选择 " + provider + " 但缺少服务地址");
    if (provider == "xunfei")
        return has_filled_text(config, "app_id") && has_filled_text(config, "api_key") &&
                       has_filled_text(config, "api_secret")
                   ? partial("translation", CheckStatus::ok, configured)
                   : partial("translation", CheckStatus::error, "讯飞翻译缺少 app_id/api_key/api_secret");
    return partial("translation", CheckStatus::warn, "未知翻译服务：" + provider);
}

// The start is taken before the inputs are read, so the measured time includes the reads; the
// other checks do the same.
CheckResult check_ipc(const ipc::LinkState& link) {
    const auto start = Clock::now();
    return check_result(ipc_verdict(link.IPC_CONNECTED.load(), ipc::last_backend_exit(link)), start);
}

CheckResult check_audio() {
    const auto start = Clock::now();
    // Both ages use this one reading. A heartbeat stamped just after it is newer than `now`, which
    // since() turns into age 0.
    const std::uint64_t now = now_secs();
    const std::uint64_t heartbeat = audio::stream::CAPTURE_HEARTBEAT_SECS.load(std::memory_order_relaxed);
    const float level = audio::stream::capture_peak_level();
    const std::uint64_t audible = audio::stream::CAPTURE_LAST_AUDIBLE_SECS.load(std::memory_order_relaxed);
    std::optional<std::uint64_t> seconds_since_audible;
    // Zero means no audible sound was recorded yet. Passed on as a time, it would look like
    // silence since 1970 and trigger the 30-second warning.
    if (audible != 0) seconds_since_audible = since(now, audible);
    return check_result(audio_verdict(heartbeat_fresh(heartbeat, now), level, seconds_since_audible), start);
}

CheckResult check_asr(const ipc::LinkState& link) {
    const auto start = Clock::now();
    const json asr = section(config::load_settings(), "asr");
    const std::string provider = text_member(asr, "provider").value_or("");
    const auto missing = missing_model_folder(provider, asr);
    // The usage and the connection flag are read separately, so the link can change in between;
    // asr_verdict tests the flag first and ignores the usage when it is down.
    const ipc::BackendUsage usage = ipc::backend_usage_snapshot(link);
    const bool connected = link.IPC_CONNECTED.load();
    return check_result(asr_verdict(connected, provider, usage.provider, usage.session_id.has_value(), missing), start);
}

CheckResult check_translation() {
    const auto start = Clock::now();
    // Loaded once, so the recognition provider and the translation section come from the same
    // settings.
    const config::Settings settings = config::load_settings();
    const std::string asr_provider = text_member(section(settings, "asr"), "provider").value_or("");
    return check_result(translation_verdict(section(settings, "translation"), asr_provider), start);
}

}  // namespace diagnostics
