// desktop.log: rotation by size before each append, and the same bytes echoed to standard error.
// The file stays open between records and its size is counted here, so a record costs one stat
// of the path and one write (plus the echo). A record cut short, here or by another writer, is
// ended before the next one. Every failure is silent.
#include "config/log.hpp"

#include "config/store.hpp"
#include "util/fd.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace config {
namespace {

std::mutex LOG_LOCK;

std::string local_timestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return std::string(buf, n);
}

// The number of bytes written; stops at the first failure other than an interruption.
size_t write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

std::filesystem::path backup(const std::filesystem::path& dir, int n) {
    return dir / ("desktop.log." + std::to_string(n));
}

void rotate(const std::filesystem::path& path) {
    std::error_code ec;
    auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::filesystem::remove(backup(dir, LOG_BACKUP_COUNT), ec);
    for (int n = LOG_BACKUP_COUNT - 1; n >= 1; --n) {
        if (std::filesystem::exists(backup(dir, n), ec))
            std::filesystem::rename(backup(dir, n), backup(dir, n + 1), ec);
    }
    std::filesystem::rename(path, backup(dir, 1), ec);
}

// The open log file, guarded by LOG_LOCK. It is opened again when the log path changes (the
// application folder comes from the environment), when the file at the path is no longer the one
// held open (deleted or moved away meanwhile), and after a rotation; a failed open is tried again
// at the next record.
struct LogFile {
    std::filesystem::path path;
    util::UniqueFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uintmax_t size = 0;
    // A record that the disk cut short: where it starts in the file, and whether its two head
    // lines reached the file. The next record first ends it, so every record keeps its layout.
    struct Cut {
        std::uintmax_t start;
        bool head_whole;
    };
    std::optional<Cut> cut;

    void open(const std::filesystem::path& p) {
        fd.reset();
        path = p;
        cut.reset();
        (void)create_app_subfolder("logs");
        // Read as well: its last byte tells whether a record written elsewhere was cut short.
        fd.reset(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        if (!fd) fd.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        struct stat st {};
        if (fd && ::fstat(fd.get(), &st) == 0) {
            dev = st.st_dev;
            ino = st.st_ino;
            size = static_cast<std::uintmax_t>(st.st_size);
            end_foreign_cut();
        } else {
            dev = 0;
            ino = 0;
            size = 0;
        }
    }
    // A file that does not end with a line feed ends in a record cut short by another writer (a
    // process that shares the log, a run that stopped on a full disk): the next record starts on
    // a line of its own.
    void end_foreign_cut() {
        char last = '\n';
        if (!cut && size > 0 && ::pread(fd.get(), &last, 1, static_cast<off_t>(size - 1)) == 1 && last != '\n')
            cut = Cut{size, true};
    }
    // Whether the file at the path is the one held open. What another process appended to it
    // meanwhile is counted, and a cut record of ours is no longer the file's end: it is ended,
    // never truncated.
    bool still_at_path() {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return false;
        if (static_cast<std::uintmax_t>(st.st_size) != size) {
            size = static_cast<std::uintmax_t>(st.st_size);
            cut.reset();
            end_foreign_cut();
        }
        return true;
    }
    // Before an append: the file at the current path, rotated first when it has reached the limit.
    bool ready(const std::filesystem::path& p) {
        if (!fd || p != path || !still_at_path()) open(p);
        if (fd && size >= LOG_ROTATE_SIZE) {
            fd.reset();
            rotate(path);
            open(path);
        }
        return static_cast<bool>(fd);
    }
    // Appends the record after ending a cut one: a cut message gets its missing line feed, a cut
    // head is dropped (a record without its head lines would shift every record after it).
    void append(const std::string& record) {
        std::string ended;
        size_t lead = 0;
        if (cut && !cut->head_whole && ::ftruncate(fd.get(), static_cast<off_t>(cut->start)) == 0) {
            size = cut->start;
            cut.reset();
        }
        if (cut) {
            ended = '\n' + record;
            lead = 1;
        }
        const std::string& bytes = lead ? ended : record;
        const std::uintmax_t start = size + lead;
        const size_t done = write_all(fd.get(), bytes);
        size += done;
        if (done >= lead) cut.reset();  // the earlier cut record is ended
        if (done > lead && done < bytes.size()) {
            const size_t head = record.find('\n', record.find('\n') + 1) + 1;
            cut = Cut{start, done - lead >= head};
        }
    }
};

LogFile LOG_FILE;

}  // namespace

void write_log_record(std::string_view level, std::string_view tag, std::string_view message) {
    std::lock_guard lock(LOG_LOCK);
    std::string record = local_timestamp();
    record += '\n';
    record += '[';
    record += tag;
    record += "] ";
    record += level;
    record += '\n';
    record += message;
    record += '\n';

    if (LOG_FILE.ready(log_dir() / "desktop.log")) LOG_FILE.append(record);
    (void)write_all(STDERR_FILENO, record);
}

void log_info(std::string_view tag, std::string_view message) {
    write_log_record("INFO", tag, message);
}
void log_error(std::string_view tag, std::string_view message) {
    write_log_record("ERROR", tag, message);
}
void log_debug(std::string_view tag, std::string_view message) {
    write_log_record("DEBUG", tag, message);
}

}  // namespace config
