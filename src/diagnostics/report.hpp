// The structured diagnostic report posted with feedback and by the automatic report: client,
// usage, settings snapshot and log summary, held to 50 KiB of compact JSON by dropping the
// newest log entries.
#pragma once

#include "diagnostics/log_summary.hpp"
#include "ipc/link_state.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace diagnostics {

inline constexpr std::uint64_t REPORT_SIZE_LIMIT = 51'200;

struct ClientInfo {
    std::string version;
    std::string os;
    std::optional<std::string> os_version;
    std::string client_version;
    std::optional<std::string> machine_id;
};

// The usage session record as the report fills it.
struct UsageSession {
    std::optional<std::string> session_id;
    std::optional<std::uint64_t> duration_seconds;
    std::optional<std::uint64_t> tokens_input;
    std::optional<std::uint64_t> tokens_output;
    std::uint32_t disconnect_count = 0;
    std::optional<std::string> provider;
};

struct SettingsSnapshot {
    std::optional<std::string> asr_provider;
    std::optional<std::string> source_language;
    std::optional<std::string> target_language;
    std::optional<double> turn_detection_threshold;
    std::optional<std::string> capture_mode;
    std::optional<std::uint16_t> audio_channels;
};

struct DiagnosticReport {
    std::string kind;
    std::optional<std::string> user_comment;
    ClientInfo client_info;
    std::vector<UsageSession> sessions;
    SettingsSnapshot settings_snapshot;
    std::vector<LogEntry> log_summary;
    std::uint64_t report_size_bytes = 0;
};

// Program version, os "linux" and the machine's OS version; no machine id.
ClientInfo client_info();

// The compact JSON text in declaration order (the form that is measured).
util::Result<std::string> report_compact_text(const DiagnosticReport& report);

// Drops the newest log entries while the compact text (measured with report_size_bytes 0) is
// over the limit, then stores the last measured length. Fails with "serialize report: {}".
util::Status fit_report(DiagnosticReport& report);

// Builds a report from the link's usage record, the settings and desktop.log, fitted to the limit.
util::Result<DiagnosticReport> build_report(const ipc::LinkState& link, const std::string& kind,
                                            std::optional<std::string> user_comment);

// The report as a JSON value whose objects list their keys in ascending byte order.
util::Result<nlohmann::json> report_to_json(const DiagnosticReport& report);

}  // namespace diagnostics
