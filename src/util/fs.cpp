// POSIX implementations of the private file helpers.
#include "util/fs.hpp"

#include "util/fd.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace util {
namespace {

// Writes every byte, syncs and closes; the close's own error is reported too.
Status write_fd(UniqueFd fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so the loop goes on from what was taken.
        ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(errno_text(errno));
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return err(errno_text(errno));
    // Released first, so that the guard does not close the same number again, which another thread
    // may have been given by then.
    if (::close(fd.release()) != 0) return err(errno_text(errno));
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

// A decimal number as the writer prints one: digits only, no leading zero.
std::optional<unsigned long long> decimal(std::string_view s) {
    // Nineteen digits fit into 64 bits whatever they are, so the sum below cannot overflow.
    if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    unsigned long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

// The writer's process id in a temporary name "<name>.tmp.<pid>-<n>".
std::optional<pid_t> replace_file_owner(const std::string& name) {
    // The last mark counts, as the target's own name may contain one: "a.tmp.b.tmp.812-3" gives
    // 812. A mark at the very start leaves no target name and is refused.
    const auto mark = name.rfind(".tmp.");
    if (mark == std::string::npos || mark == 0) return std::nullopt;
    std::string_view rest = std::string_view(name).substr(mark + 5);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto pid = decimal(rest.substr(0, dash));
    if (!pid || !decimal(rest.substr(dash + 1))) return std::nullopt;
    // kill treats 0 as the caller's own process group, and a number too large for pid_t would turn
    // into another id in the cast.
    if (*pid == 0 || *pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

// Signal 0 only asks whether the process exists; EPERM means that it does but belongs to another
// user. An id that has been given to a new process counts as running too.
bool process_runs(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::string errno_text(int err) { return std::strerror(err); }

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Creates missing parents first, each open to the owner alone. Folders that already exist keep
// their mode, and an empty path counts as done.
Status create_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    // The root is its own parent, so the comparison ends the recursion there.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        auto parent = create_private_dirs(dir.parent_path());
        if (!parent) return parent;
    }
    // EEXIST is no failure, since another process may have made the folder meanwhile; the check
    // that follows tells a folder from anything else of that name.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return err(errno_text(errno));
    if (!std::filesystem::is_directory(dir, ec)) return err(errno_text(ENOTDIR));
    return {};
}

// Reads to the end without a size limit or a look at the file's kind; read_regular_file has both.
Result<std::string> read_file(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return err(errno_text(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(errno_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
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

    // If the path has become a FIFO since the stat, O_NONBLOCK keeps the open from waiting for a
    // writer; O_NOCTTY keeps a terminal from becoming the controlling one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        const int e = errno;
        return fault(e == ENOENT ? FileRead::Fault::missing : FileRead::Fault::failed, errno_text(e));
    }
    if (::fstat(fd.get(), &st) != 0) return fault(FileRead::Fault::failed, errno_text(errno));
    if (!S_ISREG(st.st_mode)) return not_regular(st.st_mode);
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large(max_bytes);

    FileRead r;
    // The size is only a first guess. The loop fills it, then reads single bytes into probe until
    // the end shows, so a file that reports size 0 but has content is read as well.
    r.bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // One byte past the limit tells a file that grew meanwhile.
    char probe[1];
    for (;;) {
        char* into = done < r.bytes.size() ? r.bytes.data() + done : probe;
        const std::size_t room = done < r.bytes.size() ? r.bytes.size() - done : 1;
        ssize_t n = ::read(fd.get(), into, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fault(FileRead::Fault::failed, errno_text(errno));
        }
        if (n == 0) break;
        if (into == probe) {
            // A file of exactly max_bytes passes, because its probe finds the end; one more byte
            // fails here.
            if (r.bytes.size() >= max_bytes) return too_large(max_bytes);
            // The buffer is full at this point, so the byte lands at index done. With 100 bytes
            // expected and a limit of 1000, the buffer grows to 101 and then to 1000, not 4298.
            r.bytes.push_back(probe[0]);
            r.bytes.resize(std::min(max_bytes, r.bytes.size() * 2 + 4096));
        }
        done += static_cast<std::size_t>(n);
    }
    // Cuts off the unused room left by growing, or by a file that shrank after the fstat.
    r.bytes.resize(done);
    return r;
}

// Writes in place, so a failure on the way leaves the file empty or partly written; replace_file
// keeps the old content instead. A link as the last part of the path is refused.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return err(errno_text(errno));
    // The mode given to open applies to a new file only; an existing one is narrowed here, before
    // any content goes in.
    if (::fchmod(fd.get(), 0600) != 0) return err(errno_text(errno));
    return write_fd(std::move(fd), bytes);
}

// The content is written and synced under a temporary name in the same folder, then renamed over
// the target, so a reader finds the old file or the new one, never a part.
Status replace_file(const std::filesystem::path& path, std::string_view bytes) {
    // Names of this process's own; one that already exists (left by a crashed process of the same
    // id, or planted as a link) is skipped, never opened.
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp;
    int fd = -1;
    // Starts as EEXIST so that the loop is entered; any other error ends it at once.
    int open_errno = EEXIST;
    for (int attempt = 0; fd < 0 && open_errno == EEXIST && attempt < 64; ++attempt) {
        // Started afresh on each attempt, or the suffixes would pile up.
        tmp = path;
        tmp += ".tmp." + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) open_errno = errno;
    }
    if (fd < 0) return err("failed to write " + tmp.string() + ": " + errno_text(open_errno));
    if (auto st = write_fd(UniqueFd(fd), bytes); !st) {
        ::unlink(tmp.c_str());
        return err("failed to write " + tmp.string() + ": " + st.error());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved before the unlink, which may overwrite errno.
        int e = errno;
        ::unlink(tmp.c_str());
        return err("failed to rename " + tmp.string() + " -> " + path.string() + ": " + errno_text(e));
    }
    return {};
}

// Returns just the files it did remove; a folder that cannot be listed gives an empty list.
std::vector<std::filesystem::path> remove_replace_leftovers(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> removed;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& path = it->path();
        auto pid = replace_file_owner(path.filename().string());
        // This process's own temporary files stay as well, since its id is running; another thread
        // may be writing one.
        if (!pid || process_runs(*pid)) continue;
        struct stat st {};
        // lstat looks at a link itself, so the link is removed and not its target. Folders and
        // devices with such a name are left.
        if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) continue;
        if (::unlink(path.c_str()) == 0) removed.push_back(path);
    }
    return removed;
}

}  // namespace util
