// The crash event and the envelope that carries it: release, signal, the crashing thread's
// stack trace, the loaded images, the last log records as breadcrumbs, and the OS context.
#pragma once

#include "diagnostics/crash_file.hpp"
#include "diagnostics/crash_symbols.hpp"
#include "diagnostics/os_info.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace diagnostics {

inline constexpr const char* CRASH_RELEASE = "tessivane-desktop@" TESSIVANE_VERSION;
inline constexpr std::size_t MAX_BREADCRUMBS = 100;

struct Breadcrumb {
    std::optional<std::uint64_t> timestamp;  // UNIX seconds, from the record's local time
    std::string category;                    // the log tag
    std::string level;                       // "info", "debug", "warning" or "error"
    std::string message;                     // trimmed, secrets and e-mail addresses redacted, at most 500 characters
};

// The last 100 records of a desktop.log text.
std::vector<Breadcrumb> breadcrumbs_from_log(std::string_view text);

struct CrashEvent {
    std::string event_id;  // 32 lower-case hex digits
    CrashFile crash;
    std::vector<ResolvedFrame> frames;  // innermost first
    std::vector<Image> images;
    std::vector<Breadcrumb> breadcrumbs;
    OsInfo os;
};

nlohmann::json crash_event_json(const CrashEvent& event);

// Envelope header, item header and the event, one per line; `sent_at` in RFC 3339.
std::string crash_envelope(const CrashEvent& event, const std::string& sent_at);

// 16 random bytes as hex.
std::string new_event_id();

}  // namespace diagnostics
