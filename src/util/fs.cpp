// POSIX implementations of the private file helpers.
#include "util/fs.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace util {
namespace {

Status write_fd(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return err(errno_text(e));
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int e = errno;
        ::close(fd);
        return err(errno_text(e));
    }
    if (::close(fd) != 0) return err(errno_text(errno));
    return {};
}

}  // namespace

std::string errno_text(int err) { return std::strerror(err); }

std::string error_text(const std::error_code& ec) { return ec.message(); }

Status create_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        auto parent = create_private_dirs(dir.parent_path());
        if (!parent) return parent;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(errno_text(errno));
    if (!std::filesystem::is_directory(dir, ec)) return err(errno_text(ENOTDIR));
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return err(errno_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return err(errno_text(e));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return err(errno_text(errno));
    if (::fchmod(fd, 0600) != 0) {
        int e = errno;
        ::close(fd);
        return err(errno_text(e));
    }
    return write_fd(fd, bytes);
}

Status write_new_private_file(const std::filesystem::path& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return err(errno_text(errno));
    return write_fd(fd, bytes);
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes) {
    // Names of this process's own; one that already exists (left by a crashed process of the same
    // id, or planted as a link) is skipped, never opened.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp;
    int fd = -1;
    int open_errno = EEXIST;
    for (int attempt = 0; fd < 0 && open_errno == EEXIST && attempt < 64; ++attempt) {
        tmp = path;
        tmp += ".tmp." + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) open_errno = errno;
    }
    if (fd < 0) return err("failed to write " + tmp.string() + ": " + errno_text(open_errno));
    if (auto st = write_fd(fd, bytes); !st) {
        ::unlink(tmp.c_str());
        return err("failed to write " + tmp.string() + ": " + st.error());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err("failed to rename " + tmp.string() + " -> " + path.string() + ": " + errno_text(e));
    }
    return {};
}

}  // namespace util
