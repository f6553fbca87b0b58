// The page's text-file writes: the scope is decided on the path as given, then the root folder is
// opened once and every folder below it, and the file, are opened relative to the one before
// without following links, so nothing swapped in meanwhile can lead the write out of the scope.
#include "platform/shell/text_file.hpp"

#include "util/fd.hpp"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace shell {
namespace fs = std::filesystem;
namespace {

bool is_within(const fs::path& inner, const fs::path& root) {
    auto r = root.begin(), i = inner.begin();
    for (; r != root.end(); ++r, ++i) {
        if (i == inner.end() || *i != *r) return false;
    }
    return true;
}

fs::path folder_or(GUserDirectory dir, const char* fallback) {
    if (const char* p = g_get_user_special_dir(dir); p && *p) return p;
    return fs::path(g_get_home_dir()) / fallback;
}

std::string errno_text(int e) { return std::strerror(e); }

// The folder without a trailing separator, and its real path when it has one.
std::vector<fs::path> spellings(const fs::path& root) {
    fs::path plain = root.lexically_normal();
    if (!plain.has_filename() && plain.has_parent_path()) plain = plain.parent_path();
    std::vector<fs::path> out{plain};
    std::error_code ec;
    if (fs::path real = fs::canonical(root, ec); !ec && real != plain) out.push_back(real);
    return out;
}

}  // namespace

std::vector<fs::path> scoped_roots(const std::vector<fs::path>& folders, const fs::path& home) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::path real_home = fs::weakly_canonical(home, ec);
    if (ec) real_home = home.lexically_normal();
    for (const auto& folder : folders) {
        fs::path real = fs::weakly_canonical(folder, ec);
        if (ec) real = folder.lexically_normal();
        if (!real.has_filename() && real.has_parent_path()) real = real.parent_path();
        if (is_within(real_home, real)) continue;
        out.push_back(folder);
    }
    return out;
}

std::vector<fs::path> writable_roots() {
    return scoped_roots({folder_or(G_USER_DIRECTORY_DOWNLOAD, "Downloads"), folder_or(G_USER_DIRECTORY_DOCUMENTS, "Documents"),
                         folder_or(G_USER_DIRECTORY_DESKTOP, "Desktop")},
                        g_get_home_dir());
}

std::optional<fs::path> save_folder(const std::vector<fs::path>& roots) {
    for (const auto& root : roots) {
        std::error_code ec;
        fs::create_directories(root, ec);
        if (fs::is_directory(root, ec)) return root;
    }
    return std::nullopt;
}

util::Status write_text_file(const std::string& path, const std::string& contents, const std::vector<fs::path>& roots) {
    const util::Error forbidden = util::err("forbidden path: " + path);
    auto failed = [&path](const std::string& why) { return util::err("failed to write " + path + ": " + why); };
    fs::path target = fs::path(path).lexically_normal();
    if (!fs::path(path).is_absolute() || !target.has_filename()) return forbidden;
    fs::path name = target.filename();
    if (name == "." || name == "..") return forbidden;

    std::optional<fs::path> below;  // the parent folder relative to the matched root
    fs::path root_path;
    for (const auto& root : roots) {
        for (const auto& spelling : spellings(root)) {
            if (!below && is_within(target.parent_path(), spelling)) {
                below = target.parent_path().lexically_relative(spelling);
                root_path = spelling;
            }
        }
    }
    if (!below) return forbidden;

    util::UniqueFd dir(::open(root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return failed(errno_text(errno));
    for (const auto& part : *below) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return forbidden;
        int next = ::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int e = errno;
            struct stat st {};
            if (::fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return forbidden;
            return failed(errno_text(e));
        }
        dir.reset(next);
    }

    // No truncation before the checks: an existing file may be a hard link to one outside. A FIFO
    // without a reader fails at once instead of blocking.
    util::UniqueFd file(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
    if (!file) {
        int e = errno;
        if (e == ELOOP) return forbidden;
        if (e == ENXIO) return failed("not a regular file");
        return failed(errno_text(e));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return failed(errno_text(errno));
    if (!S_ISREG(st.st_mode)) return failed("not a regular file");
    if (st.st_nlink > 1) return forbidden;
    if (::ftruncate(file.get(), 0) != 0) return failed(errno_text(errno));

    const char* p = contents.data();
    size_t left = contents.size();
    while (left > 0) {
        ssize_t n = ::write(file.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno_text(errno));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(file.release()) != 0) return failed(errno_text(errno));
    return {};
}

}  // namespace shell
