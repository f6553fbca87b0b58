// The application folder and the folders derived from it.
#include "config/store.hpp"
#include "config/build_paths.hpp"
#include "config/log.hpp"
#include "util/fs.hpp"
#include "util/utf8.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

std::filesystem::path models_dir() { return app_data_dir() / "models"; }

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

// The executable's folder when it holds backend/python. Otherwise, for the program as built (run
// from inside its build folder), the source folder it was built from. Otherwise the executable's
// folder, where start_python_backend finds no backend and says so: a copy of the program uses
// only a backend beside it, never one of a folder further up.
std::filesystem::path project_root() {
    auto exe = executable_dir().value_or(std::filesystem::current_path());
    std::error_code ec;
    if (std::filesystem::is_directory(exe / "backend" / "python", ec)) return exe;
    const auto build = std::filesystem::weakly_canonical(build::BINARY_DIR, ec);
    const auto here = std::filesystem::weakly_canonical(exe, ec);
    if (!build.empty() && std::mismatch(build.begin(), build.end(), here.begin(), here.end()).first == build.end())
        return build::SOURCE_DIR;
    return exe;
}

}  // namespace config
