// Crash file and memory map parsing.
#include "diagnostics/crash_file.hpp"

#include <charconv>

namespace diagnostics {
namespace {

// Succeeds only when the whole text is one number: "12ab" in base 10 stops after 12 and fails, as
// do empty text and values beyond 64 bits. On failure `out` may already have changed, so callers
// must look at the result first.
bool read_number(std::string_view text, std::uint64_t& out, int base) {
    // std::from_chars takes no "0x" prefix. The handler writes one for addresses and frames while
    // the lines of the memory map have bare digits, so both forms have to pass here.
    if (base == 16 && text.size() > 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return ec == std::errc() && end == text.data() + text.size();
}

// Splits off the next field (up to a blank) of the line.
std::string_view field(std::string_view& line) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const size_t blank = line.find(' ');
    std::string_view f = line.substr(0, blank);
    // The blank stays at the front of the rest and is skipped by the next call. Once the line is
    // used up, each further call returns an empty field.
    line.remove_prefix(blank == std::string_view::npos ? line.size() : blank);
    return f;
}

// Hands `f` each line without its newline, plus the offset just past that newline; `f` returns
// false to stop. For a last line without a newline that offset is text.size() + 1, so a caller has
// to check it before cutting there.
template <typename F>
void each_line(std::string_view text, F f) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (!f(text.substr(start, end - start), end + 1)) return;
        start = end + 1;
    }
}

}  // namespace

// "1000-3000 r-xp 0200 08:01 42 /lib/x" gives start 0x1000, end 0x3000, offset 0x200, inode 42 and
// path "/lib/x". A line with a bad number is skipped and the rest still read.
std::vector<Mapping> parse_maps(std::string_view text) {
    std::vector<Mapping> out;
    each_line(text, [&](std::string_view line, size_t) {
        Mapping m;
        std::string_view range = field(line);
        field(line);  // permissions
        std::string_view offset = field(line);
        field(line);  // device
        std::string_view inode = field(line);
        const size_t dash = range.find('-');
        if (dash == std::string_view::npos || !read_number(range.substr(0, dash), m.start, 16) ||
            !read_number(range.substr(dash + 1), m.end, 16) || !read_number(offset, m.offset, 16) ||
            !read_number(inode, m.inode, 10))
            return true;
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        // The path is the whole remainder, not one more field, so blanks inside a file name
        // survive.
        m.path = std::string(line);
        out.push_back(std::move(m));
        return true;
    });
    return out;
}

util::Result<CrashFile> parse_crash_file(std::string_view text) {
    constexpr std::string_view MAGIC = "tessivane-crash 1\n";
    if (text.substr(0, MAGIC.size()) != MAGIC) return util::err("not a crash file");
    CrashFile crash;
    bool have_signal = false;
    size_t maps_at = std::string_view::npos;
    each_line(text.substr(MAGIC.size()), [&](std::string_view line, size_t next) {
        if (line == "maps") {
            // `next` counts from behind the magic line, so its length is added to get an offset
            // into `text`.
            maps_at = MAGIC.size() + next;
            return false;
        }
        std::string_view rest = line;
        const std::string_view name = field(rest);
        const std::string_view value = field(rest);
        std::uint64_t v = 0;
        const bool hex = name == "address" || name == "frame";
        // Skips a line without a usable number, such as one cut off after its name; names not
        // listed below are ignored too.
        if (!read_number(value, v, hex ? 16 : 10)) return true;
        if (name == "signal") {
            crash.signal = static_cast<int>(v);
            have_signal = true;
        } else if (name == "code") {
            // The handler writes the code as an unsigned 32-bit value, so -6 arrives as
            // 4294967290; the casts turn it back into -6.
            crash.code = static_cast<int>(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
        } else if (name == "address") {
            crash.address = v;
        } else if (name == "time") {
            crash.time = v;
        } else if (name == "thread") {
            crash.thread = v;
        } else if (name == "log_size") {
            crash.log_size = v;
        } else if (name == "frame") {
            crash.frames.push_back(v);
        }
        return true;
    });
    if (!have_signal) return util::err("crash file without a signal");
    // If the text ends in "maps" without a newline, maps_at is text.size() + 1 and substr would
    // throw; the check leaves the map empty instead.
    if (maps_at != std::string_view::npos && maps_at <= text.size()) crash.maps = parse_maps(text.substr(maps_at));
    return crash;
}

}  // namespace diagnostics
