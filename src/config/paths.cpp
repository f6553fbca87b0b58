// The application folder and the folders derived from it.
#include "config/store.hpp"
#include "config/log.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

namespace config {
namespace {

constexpr const char* kAppFolder = "com.tessivane.desktop";

std::optional<std::filesystem::path> executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !util::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::filesystem::path roaming_base() {
    if (auto appdata = env_text("APPDATA")) return *appdata;  // empty counts as set: relative
    if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
        return *xdg;
    if (auto home = env_text("HOME"); home && !home->empty())
        return std::filesystem::path(*home) / ".config";
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir)
        return std::filesystem::path(pw->pw_dir) / ".config";
    if (auto exe = executable_dir()) return *exe;
    return ".";
}

}  // namespace

std::filesystem::path app_data_dir() { return roaming_base() / kAppFolder; }

std::filesystem::path settings_path() { return app_data_dir() / "config" / "settings.json"; }

std::filesystem::path data_dir() {
    (void)create_app_subfolder("data");
    return app_data_dir() / "data";
}

util::Status create_app_subfolder(const std::filesystem::path& sub) {
    auto app = app_data_dir();
    auto st = util::create_private_dirs(app / sub);
    // Only a folder of this user's own; one that another user gave us is left as it is.
    struct stat info {};
    if (::stat(app.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
        (info.st_mode & 07777) != 0700)
        ::chmod(app.c_str(), 0700);
    return st;
}

std::filesystem::path log_dir() { return app_data_dir() / "logs"; }

// The executable's folder or the nearest ancestor holding backend/python (a build tree inside
// the source tree finds the sources); the executable's folder when none does.
std::filesystem::path project_root() {
    auto exe = executable_dir().value_or(std::filesystem::current_path());
    std::error_code ec;
    for (auto dir = exe;; dir = dir.parent_path()) {
        if (std::filesystem::is_directory(dir / "backend" / "python", ec)) return dir;
        if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    }
    return exe;
}

}  // namespace config
