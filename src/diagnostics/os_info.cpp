// os-release parsing and the uname look-up.
#include "diagnostics/os_info.hpp"

#include "util/fs.hpp"

#include <sys/utsname.h>

#include <map>

namespace diagnostics {
namespace {

// An os-release value: unquoted, or in single or double quotes with backslash escapes.
std::string unquote(std::string_view v) {
    // The size check keeps a lone quote character from serving as both opening and closing quote;
    // such a value, or one whose ends differ, is returned unchanged.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            // The bound keeps the closing quote from being taken as an escaped character: in "a\"
            // the backslash has only that quote after it, so the backslash itself is copied.
            if (v[i] == '\\' && i + 2 < v.size()) ++i;
            out.push_back(v[i]);
        }
        return out;
    }
    return std::string(v);
}

}  // namespace

OsInfo os_info_from(std::string_view text, std::string kernel_release) {
    std::map<std::string, std::string, std::less<>> values;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // For a last line without a newline, end is the text's size, so start passes it and the
        // loop ends.
        start = end + 1;
        const size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string_view::npos) continue;
        // Assignment lets a later line with the same key replace an earlier one.
        values[std::string(line.substr(0, eq))] = unquote(line.substr(eq + 1));
    }
    auto get = [&](std::string_view key) {
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    };
    OsInfo info;
    info.name = get("NAME");
    info.version_id = get("VERSION_ID");
    info.pretty_name = get("PRETTY_NAME");
    info.kernel_release = std::move(kernel_release);
    // This has to run before name gets its default; otherwise name would never be empty here and
    // the kernel release could not reach pretty_name.
    if (info.pretty_name.empty() && !info.name.empty())
        info.pretty_name = info.version_id.empty() ? info.name : info.name + " " + info.version_id;
    if (info.name.empty()) info.name = "Linux";
    if (info.pretty_name.empty())
        info.pretty_name = info.kernel_release.empty() ? "Linux" : "Linux " + info.kernel_release;
    return info;
}

const OsInfo& os_info() {
    // Initialisation of a function-local static runs once even with concurrent first callers, and
    // the returned reference stays valid until static destruction.
    static const OsInfo info = [] {
        auto text = util::read_file("/etc/os-release");
        if (!text) text = util::read_file("/usr/lib/os-release");
        struct utsname u {};
        std::string release = ::uname(&u) == 0 ? std::string(u.release) : std::string();
        return os_info_from(text ? std::string_view(*text) : std::string_view(), std::move(release));
    }();
    return info;
}

}  // namespace diagnostics
