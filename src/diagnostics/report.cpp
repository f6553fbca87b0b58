// Building, measuring and converting the diagnostic report.
#include "diagnostics/report.hpp"

#include "config/store.hpp"
#include "diagnostics/os_info.hpp"
#include "ipc/link_state.hpp"
#include "util/json_write.hpp"

namespace diagnostics {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Declaration order with ordered_json, byte order with json: the same members either way.
template <typename J, typename T>
J opt(const std::optional<T>& v) {
    // An absent value is written as null rather than left out, so the key is present in either
    // case.
    return v ? J(*v) : J(nullptr);
}

// With ordered_json the order of the assignments below is the order of the text, so moving one
// changes what report_compact_text returns; with json the keys are sorted and the order here has
// no effect.
template <typename J>
J to_value(const DiagnosticReport& r) {
    const ClientInfo& c = r.client_info;
    J client = J::object();
    client["version"] = c.version;
    client["os"] = c.os;
    client["os_version"] = opt<J>(c.os_version);
    client["client_version"] = c.client_version;
    client["machine_id"] = opt<J>(c.machine_id);

    J sessions = J::array();
    for (const UsageSession& s : r.sessions) {
        J o = J::object();
        o["session_id"] = opt<J>(s.session_id);
        o["duration_seconds"] = opt<J>(s.duration_seconds);
        o["tokens_input"] = opt<J>(s.tokens_input);
        o["tokens_output"] = opt<J>(s.tokens_output);
        o["disconnect_count"] = s.disconnect_count;
        o["provider"] = opt<J>(s.provider);
        sessions.push_back(std::move(o));
    }

    const SettingsSnapshot& ss = r.settings_snapshot;
    J snapshot = J::object();
    snapshot["asr_provider"] = opt<J>(ss.asr_provider);
    snapshot["source_language"] = opt<J>(ss.source_language);
    snapshot["target_language"] = opt<J>(ss.target_language);
    snapshot["turn_detection_threshold"] = opt<J>(ss.turn_detection_threshold);
    snapshot["capture_mode"] = opt<J>(ss.capture_mode);
    snapshot["audio_channels"] = opt<J>(ss.audio_channels);

    J logs = J::array();
    for (const LogEntry& e : r.log_summary) {
        J o = J::object();
        o["level"] = e.level;
        o["logger"] = e.logger;
        o["message"] = e.message;
        o["timestamp"] = opt<J>(e.timestamp);
        logs.push_back(std::move(o));
    }

    J report = J::object();
    report["kind"] = r.kind;
    report["user_comment"] = opt<J>(r.user_comment);
    report["client_info"] = std::move(client);
    report["sessions"] = std::move(sessions);
    report["settings_snapshot"] = std::move(snapshot);
    report["log_summary"] = std::move(logs);
    report["report_size_bytes"] = r.report_size_bytes;
    return report;
}

// A section that is no object, a missing key and a value of another type all give nullopt, so a
// malformed setting becomes null in the report instead of throwing.
std::optional<std::string> string_member(const json& section, const char* key) {
    if (!section.is_object()) return std::nullopt;
    auto it = section.find(key);
    if (it == section.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

SettingsSnapshot snapshot_of(const config::Settings& settings) {
    SettingsSnapshot s;
    auto asr_it = settings.extra.find("asr");
    // Without an "asr" entry this is a JSON null, which string_member and the is_object test below
    // both turn into absent fields.
    const json asr = asr_it == settings.extra.end() ? json() : asr_it->second;
    s.asr_provider = string_member(asr, "provider");
    s.source_language = string_member(asr, "language");
    s.target_language = string_member(asr, "target_language");
    if (asr.is_object()) {
        auto gw = asr.find("tessivane_gateway");
        if (gw != asr.end() && gw->is_object()) {
            auto t = gw->find("turn_detection_threshold");
            // is_number accepts integers as well as floating-point values, so a stored 1 is
            // reported as 1.0.
            if (t != gw->end() && t->is_number()) s.turn_detection_threshold = t->get<double>();
        }
    }
    s.capture_mode = settings.audio.capture_mode;
    s.audio_channels = settings.audio.channels;
    return s;
}

std::vector<UsageSession> sessions_of(const ipc::BackendUsage& usage) {
    // Only when both counts are zero is the list empty; with 120 input and 0 output tokens one
    // session is reported, its zero included. Its id and duration stay null.
    if (usage.tokens_input == 0 && usage.tokens_output == 0) return {};
    UsageSession s;
    s.tokens_input = usage.tokens_input;
    s.tokens_output = usage.tokens_output;
    s.provider = usage.provider;
    return {s};
}

std::filesystem::path desktop_log_path() {
    // The log directory is a sibling of the data directory: a data directory "/x/app/data" gives
    // "/x/app/logs/desktop.log". A bare relative name such as "data" has no parent, and the path
    // is then relative to the working directory.
    const std::filesystem::path app = config::data_dir().parent_path();
    return app.empty() ? std::filesystem::path("logs/desktop.log") : app / "logs" / "desktop.log";
}

}  // namespace

ClientInfo client_info() {
    // The initialiser is positional, so the order of the fields in ClientInfo matters: two of them
    // take the same version string and a swap would compile.
    return ClientInfo{TESSIVANE_VERSION, "linux", os_info().pretty_name, TESSIVANE_VERSION, std::nullopt};
}

util::Result<std::string> report_compact_text(const DiagnosticReport& report) {
    return util::json::write_compact(to_value<ordered_json>(report));
}

util::Status fit_report(DiagnosticReport& report) {
    // Resetting the field makes a repeated call measure the same text as the first. The stored
    // length therefore counts this field as the single digit 0: a text measured at 900 bytes has
    // 902 once 900 is written into it.
    report.report_size_bytes = 0;
    for (;;) {
        auto text = report_compact_text(report);
        if (!text) return util::err("serialize report: " + text.error());
        // An empty log summary ends the loop whatever the length, since only log entries are ever
        // dropped; success alone does not prove that the report is within the limit.
        if (text->size() <= REPORT_SIZE_LIMIT || report.log_summary.empty()) {
            report.report_size_bytes = text->size();
            return {};
        }
        // Each pass removes one entry and serialises the whole report again, so a summary of 50
        // entries costs at most 51 serialisations.
        report.log_summary.pop_back();
    }
}

util::Result<DiagnosticReport> build_report(const ipc::LinkState& link, const std::string& kind,
                                            std::optional<std::string> user_comment) {
    DiagnosticReport report;
    report.kind = kind;
    report.user_comment = std::move(user_comment);
    report.client_info = client_info();
    report.sessions = sessions_of(ipc::backend_usage_snapshot(link));
    report.settings_snapshot = snapshot_of(config::load_settings());
    report.log_summary = summarize_log(desktop_log_path());
    // Fitting comes last because it measures every member set above; a change to the report after
    // this would leave report_size_bytes out of step.
    if (auto fitted = fit_report(report); !fitted) return util::err(fitted.error());
    return report;
}

util::Result<nlohmann::json> report_to_json(const DiagnosticReport& report) { return to_value<json>(report); }

}  // namespace diagnostics
