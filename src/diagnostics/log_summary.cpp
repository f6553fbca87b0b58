// The log reader: line splitting, the pending-record state machine, and the summary filter.
#include "diagnostics/log_summary.hpp"

#include "config/log.hpp"
#include "diagnostics/redact.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

namespace diagnostics {
namespace {

// Tests only the length and the separators, as in "2024-05-01 12:30:00"; the digits are not
// checked. The length comes first because it makes the indexes valid.
bool is_time_line(std::string_view line) {
    return line.size() == 19 && line[4] == '-' && line[7] == '-' && line[10] == ' ' && line[13] == ':' &&
           line[16] == ':';
}

// The record being collected: a time line, then "[tag] level", then message lines. It is complete
// only when the next header or the end of the text arrives.
struct Pending {
    std::optional<std::string> timestamp;
    std::optional<std::string> tag;
    std::optional<std::string> level;
    std::string buffer;

    void flush(std::vector<LogEntry>& out) const {
        // Without a level no tag line was seen, so stray text before the first record is dropped.
        // The fields stay as they are; the caller resets them.
        if (level) out.push_back(LogEntry{*level, tag.value_or(""), buffer, timestamp});
    }
};

}  // namespace

std::vector<LogEntry> parse_log_records(std::string_view text) {
    std::vector<LogEntry> out;
    Pending p;
    auto take = [&](std::string_view line) {
        if (is_time_line(line)) {
            p.flush(out);
            p.timestamp = std::string(line);
            p.tag.reset();
            p.level.reset();
            p.buffer.clear();
            return;
        }
        const size_t close = line.empty() || line[0] != '[' ? std::string_view::npos : line.find("] ", 1);
        if (close != std::string_view::npos) {
            // A second tag line without a time line between them starts a new record that keeps
            // the earlier timestamp.
            if (p.level) {
                p.flush(out);
                p.buffer.clear();
            }
            p.tag = std::string(line.substr(1, close - 1));
            p.level = std::string(util::trim_white_space(line.substr(close + 2)));
            return;
        }
        // Blank lines before the message vanish, since the buffer is still empty; those inside it
        // are kept.
        if (!p.buffer.empty()) p.buffer.push_back('\n');
        p.buffer.append(line);
    };
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            take(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        take(line);
        start = end + 1;
    }
    // No header follows the last record, so it is stored here.
    p.flush(out);
    return out;
}

std::string summary_message(std::string_view raw) {
    // Redaction comes before the cut: a secret sliced at the limit might no longer be recognised,
    // and its first part would stay in the summary.
    const std::string redacted = redact_secrets(util::trim_white_space(raw));
    return std::string(util::utf8_prefix(redacted, LOG_MESSAGE_LIMIT));
}

std::vector<LogEntry> summarize_log_text(std::string_view text) {
    std::vector<LogEntry> kept;
    for (LogEntry& e : parse_log_records(text)) {
        if (e.level != "ERROR" && e.level != "WARNING") continue;
        if (util::trim_white_space(e.message).empty()) continue;
        e.message = summary_message(e.message);
        kept.push_back(std::move(e));
    }
    // The limit is applied after filtering, so it counts kept entries, and erasing from the front
    // drops the oldest. The size test keeps the end of the erased range from falling before
    // begin().
    if (kept.size() > LOG_SUMMARY_LIMIT) kept.erase(kept.begin(), kept.end() - LOG_SUMMARY_LIMIT);
    return kept;
}

// A log that cannot be read gives the same empty list as one without problems; only the logged
// line tells them apart.
std::vector<LogEntry> summarize_log(const std::filesystem::path& path) {
    auto text = util::read_file(path);
    if (!text) {
        config::log_info("DIAG", "cannot read desktop log: " + text.error());
        return {};
    }
    // A single invalid byte rejects the whole file.
    if (!util::is_valid_utf8(*text)) {
        config::log_info("DIAG", "cannot read desktop log: stream did not contain valid UTF-8");
        return {};
    }
    return summarize_log_text(*text);
}

}  // namespace diagnostics
