// Reading desktop.log back: its records (time line, "[TAG] LEVEL" header, message lines), and
// the summary of the newest error records that goes into a diagnostic report.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace diagnostics {

inline constexpr std::size_t LOG_SUMMARY_LIMIT = 50;
inline constexpr std::size_t LOG_MESSAGE_LIMIT = 500;  // Unicode scalar values

struct LogEntry {
    std::string level;
    std::string logger;
    std::string message;
    std::optional<std::string> timestamp;
    bool operator==(const LogEntry&) const = default;
};

// Every record of the text that has a level, in file order, its message untrimmed.
std::vector<LogEntry> parse_log_records(std::string_view text);

// The message as it may leave the machine: trimmed, secrets redacted, cut to 500 characters.
std::string summary_message(std::string_view raw);

// The last 50 records whose level is exactly "ERROR" or "WARNING" and whose message is not blank.
std::vector<LogEntry> summarize_log_text(std::string_view text);
// The same for a file; an unreadable or non-UTF-8 file gives no entries and the DIAG record
// "cannot read desktop log: {}".
std::vector<LogEntry> summarize_log(const std::filesystem::path& path);

}  // namespace diagnostics
