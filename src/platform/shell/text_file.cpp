// The page's text-file writes: scope check on the resolved parent folder, then an O_NOFOLLOW
// open relative to that folder, so the checked folder is the one written into.
#include "platform/shell/text_file.hpp"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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

}  // namespace

std::vector<fs::path> writable_roots() {
    return {folder_or(G_USER_DIRECTORY_DOWNLOAD, "Downloads"), folder_or(G_USER_DIRECTORY_DOCUMENTS, "Documents"),
            folder_or(G_USER_DIRECTORY_DESKTOP, "Desktop")};
}

util::Status write_text_file(const std::string& path, const std::string& contents, const std::vector<fs::path>& roots) {
    const util::Error forbidden = util::err("forbidden path: " + path);
    fs::path target(path);
    if (!target.is_absolute() || !target.has_filename()) return forbidden;
    fs::path name = target.filename();
    if (name == "." || name == "..") return forbidden;

    std::error_code ec;
    fs::path parent = fs::canonical(target.parent_path(), ec);
    if (ec) return util::err("failed to write " + path + ": " + ec.message());
    bool allowed = false;
    for (const auto& root : roots) {
        fs::path real_root = fs::canonical(root, ec);
        if (!ec && is_within(parent, real_root)) allowed = true;
    }
    if (!allowed) return forbidden;

    int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return util::err("failed to write " + path + ": " + errno_text(errno));
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    int open_errno = errno;
    ::close(dir);
    if (fd < 0) {
        if (open_errno == ELOOP) return forbidden;
        return util::err("failed to write " + path + ": " + errno_text(open_errno));
    }
    const char* p = contents.data();
    size_t left = contents.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return util::err("failed to write " + path + ": " + errno_text(e));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return util::err("failed to write " + path + ": " + errno_text(errno));
    return {};
}

}  // namespace shell
