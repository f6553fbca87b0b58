// POSIX implementations of the private file helpers.
#include "util/fs.hpp"

#include <algorithm>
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

std::string kind_of(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

FileRead fault(FileRead::Fault f, std::string error) {
    FileRead r;
    r.fault = f;
    r.error = std::move(error);
    return r;
}

// A folder fails as its read would ("Is a directory"): it neither blocks nor is endless.
FileRead not_regular(mode_t mode) {
    if (S_ISDIR(mode)) return fault(FileRead::Fault::failed, errno_text(EISDIR));
    return fault(FileRead::Fault::not_regular, "is " + kind_of(mode) + ", not a regular file");
}

FileRead too_large(std::size_t max_bytes) {
    return fault(FileRead::Fault::too_large, "is larger than " + std::to_string(max_bytes) + " bytes");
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

FileRead read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
    // Looked at before the open, so that no device is opened at all; the open file is looked at
    // again, since the path may change in between.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int e = errno;
        return fault(e == ENOENT ? FileRead::Fault::missing : FileRead::Fault::failed, errno_text(e));
    }
    if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large(max_bytes);

    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        return fault(e == ENOENT ? FileRead::Fault::missing : FileRead::Fault::failed, errno_text(e));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) return fault(FileRead::Fault::failed, errno_text(errno));
    if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large(max_bytes);

    FileRead r;
    r.bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // One byte past the limit tells a file that grew meanwhile.
    char probe[1];
    for (;;) {
        char* into = done < r.bytes.size() ? r.bytes.data() + done : probe;
        const std::size_t room = done < r.bytes.size() ? r.bytes.size() - done : 1;
        ssize_t n = ::read(fd, into, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fault(FileRead::Fault::failed, errno_text(errno));
        }
        if (n == 0) break;
        if (into == probe) {
            if (r.bytes.size() >= max_bytes) return too_large(max_bytes);
            r.bytes.push_back(probe[0]);
            r.bytes.resize(std::min(max_bytes, r.bytes.size() * 2 + 4096));
        }
        done += static_cast<std::size_t>(n);
    }
    r.bytes.resize(done);
    return r;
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
