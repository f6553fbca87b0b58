// The event JSON in the crash-report service's protocol, and its envelope.
#include "diagnostics/crash_envelope.hpp"

#include "diagnostics/log_summary.hpp"
#include "diagnostics/redact.hpp"
#include "util/utf8.hpp"

#include <openssl/rand.h>

#include <csignal>
#include <ctime>

namespace diagnostics {
namespace {

using nlohmann::json;

std::string hex(std::uint64_t v) {
    // The longest result is "0x" with 16 digits and the terminator, 19 bytes, so 24 is enough. 255
    // gives "0xff".
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

struct SignalName {
    int number;
    const char* name;
    const char* description;
};

constexpr SignalName SIGNAL_NAMES[] = {
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},     {SIGBUS, "SIGBUS", "Bus error"},
    {SIGILL, "SIGILL", "Illegal instruction"},      {SIGFPE, "SIGFPE", "Floating point exception"},
    {SIGABRT, "SIGABRT", "Aborted"},
};

SignalName signal_name(int sig) {
    for (const SignalName& s : SIGNAL_NAMES)
        if (s.number == sig) return s;
    // A signal outside the table keeps its number and gets a general name and description.
    return {sig, "SIGNAL", "Fatal signal"};
}

std::string breadcrumb_level(const std::string& level) {
    if (level == "ERROR") return "error";
    if (level == "WARNING") return "warning";
    if (level == "DEBUG") return "debug";
    // Every other level, "INFO" included, ends up as info.
    return "info";
}

std::optional<std::uint64_t> local_time_secs(const std::optional<std::string>& stamp) {
    if (!stamp) return std::nullopt;
    std::tm tm{};
    const char* end = ::strptime(stamp->c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    // The whole stamp must match: "2024-01-02 03:04:05.123" stops at the dot and is refused, so
    // that breadcrumb gets no time.
    if (end == nullptr || *end != '\0') return std::nullopt;
    // -1 lets mktime work out daylight saving for that date. The zero from tm{} would mean
    // standard time and could shift summer stamps by an hour.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    // Covers mktime's failure value of -1, and times before 1970, which the unsigned result cannot
    // hold.
    if (t < 0) return std::nullopt;
    return static_cast<std::uint64_t>(t);
}

// A breadcrumb's message: as in a report's log summary, and without e-mail addresses.
std::string breadcrumb_message(std::string_view raw) {
    // Redaction runs on the full text before the cut below. Cutting first could leave part of a
    // secret or address that the patterns no longer recognise.
    const std::string redacted = redact_email_addresses(redact_secrets(util::trim_white_space(raw)));
    return std::string(util::utf8_prefix(redacted, LOG_MESSAGE_LIMIT));
}

json frame_json(const ResolvedFrame& f) {
    json j = {{"instruction_addr", hex(f.address)}};
    if (!f.module.empty()) {
        j["package"] = f.module;
        j["image_addr"] = hex(f.image_addr);
    }
    if (!f.function.empty()) j["function"] = f.function;
    if (!f.file.empty()) j["filename"] = f.file;
    if (f.line != 0) j["lineno"] = f.line;
    return j;
}

}  // namespace

std::vector<Breadcrumb> breadcrumbs_from_log(std::string_view text) {
    std::vector<LogEntry> records = parse_log_records(text);
    // Erases from the front, so the last records in the log are kept: with five more than
    // MAX_BREADCRUMBS, the first five go.
    if (records.size() > MAX_BREADCRUMBS) records.erase(records.begin(), records.end() - MAX_BREADCRUMBS);
    std::vector<Breadcrumb> out;
    for (const LogEntry& r : records)
        out.push_back(Breadcrumb{local_time_secs(r.timestamp), r.logger, breadcrumb_level(r.level),
                                 breadcrumb_message(r.message)});
    return out;
}

json crash_event_json(const CrashEvent& e) {
    const SignalName sig = signal_name(e.crash.signal);
    json frames = json::array();
    // Walked backwards because the protocol wants the outermost caller first and the crashing
    // frame last.
    for (auto it = e.frames.rbegin(); it != e.frames.rend(); ++it) frames.push_back(frame_json(*it));
    json images = json::array();
    for (const Image& i : e.images)
        images.push_back({{"type", "elf"}, {"code_file", i.path}, {"image_addr", hex(i.start)},
                          {"image_size", i.end - i.start}});
    json crumbs = json::array();
    for (const Breadcrumb& b : e.breadcrumbs) {
        json c = {{"type", "default"}, {"category", b.category}, {"level", b.level}, {"message", b.message}};
        // A record whose stamp did not parse is still sent, only without the timestamp key.
        if (b.timestamp) c["timestamp"] = *b.timestamp;
        crumbs.push_back(std::move(c));
    }
    json os = {{"name", e.os.name}};
    if (!e.os.version_id.empty()) os["version"] = e.os.version_id;
    if (!e.os.kernel_release.empty()) os["kernel_version"] = e.os.kernel_release;

    // In the exception values, json::array and the double braces make an array holding one object.
    // With one pair of braces fewer, the key and value pairs themselves would become the array's
    // elements.
    return json{
        {"event_id", e.event_id},
        {"timestamp", e.crash.time},
        {"platform", "native"},
        {"level", "fatal"},
        {"release", CRASH_RELEASE},
        {"sdk", {{"name", "tessivane.crash"}, {"version", TESSIVANE_VERSION}}},
        {"contexts", {{"os", os}}},
        {"exception",
         {{"values", json::array({{
                         {"type", sig.name},
                         {"value", sig.description},
                         {"thread_id", e.crash.thread},
                         {"mechanism",
                          {{"type", "signalhandler"},
                           {"handled", false},
                           {"meta", {{"signal", {{"number", e.crash.signal}, {"code", e.crash.code}, {"name", sig.name}}}}},
                           {"data", {{"fault_address", hex(e.crash.address)}}}}},
                         {"stacktrace", {{"frames", frames}}},
                     }})}}},
        {"debug_meta", {{"images", images}}},
        {"breadcrumbs", {{"values", crumbs}}},
    };
}

std::string crash_envelope(const CrashEvent& event, const std::string& sent_at) {
    // Serialized before the item header, which needs its exact size. The replace handler
    // substitutes invalid UTF-8, for example from a path, where the default would throw and lose
    // the report.
    const std::string body = crash_event_json(event).dump(-1, ' ', false, json::error_handler_t::replace);
    const json header = {{"event_id", event.event_id}, {"sent_at", sent_at}};
    // The length counts the bytes of the serialized body without the newline added after it, so a
    // body of 1200 bytes gives 1200.
    const json item = {{"type", "event"}, {"length", body.size()}, {"content_type", "application/json"}};
    // Newlines separate the parts of the envelope. dump() without indentation puts out none of its
    // own and escapes those inside strings, so each header stays on one line.
    return header.dump() + "\n" + item.dump() + "\n" + body + "\n";
}

std::string new_event_id() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::string(32, '0');
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xA7 becomes "a7", and 16 bytes give 32 digits.
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 15]);
    }
    return out;
}

}  // namespace diagnostics
