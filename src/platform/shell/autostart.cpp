// The autostart entry file.
#include "platform/shell/autostart.hpp"

#include "util/fs.hpp"

#include <glib.h>

namespace shell::autostart {
namespace fs = std::filesystem;
namespace {

// Exec= quoting of desktop entries: the path in double quotes, with the quote, the backtick, the
// dollar sign and the backslash each escaped by a backslash, and every backslash then doubled
// once more because the value is a string.
std::string exec_quoted(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$') out += "\\\\";
        if (c == '\\') out += "\\\\\\";
        out += c;
    }
    return out + "\"";
}

}  // namespace

fs::path entry_path(const std::string& identifier) {
    return fs::path(g_get_user_config_dir()) / "autostart" / (identifier + ".desktop");
}

util::Status enable(const std::string& identifier, const std::string& name, const fs::path& executable) {
    fs::path path = entry_path(identifier);
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return util::err("failed to create " + path.parent_path().string() + ": " + ec.message());
    std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + name + "\nExec=" +
                        exec_quoted(executable.string()) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return util::replace_file(path, entry);
}

util::Status disable(const std::string& identifier) {
    std::error_code ec;
    fs::remove(entry_path(identifier), ec);
    if (ec) return util::err("failed to remove " + entry_path(identifier).string() + ": " + ec.message());
    return {};
}

bool is_enabled(const std::string& identifier) {
    std::error_code ec;
    return fs::is_regular_file(entry_path(identifier), ec);
}

}  // namespace shell::autostart
