// desktop.log: rotation by size before each append, one open-append-close per record, and the
// same bytes echoed to standard error. Every failure is silent.
#include "config/log.hpp"

#include "config/store.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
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

void write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

std::filesystem::path backup(const std::filesystem::path& dir, int n) {
    return dir / ("desktop.log." + std::to_string(n));
}

void rotate_if_needed(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    if (ec || size < LOG_ROTATE_SIZE) return;
    auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::filesystem::remove(backup(dir, LOG_BACKUP_COUNT), ec);
    for (int n = LOG_BACKUP_COUNT - 1; n >= 1; --n) {
        if (std::filesystem::exists(backup(dir, n), ec))
            std::filesystem::rename(backup(dir, n), backup(dir, n + 1), ec);
    }
    std::filesystem::rename(path, backup(dir, 1), ec);
}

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

    auto path = log_dir() / "desktop.log";
    (void)create_app_subfolder("logs");
    rotate_if_needed(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        write_all(fd, record);
        ::close(fd);
    }
    write_all(STDERR_FILENO, record);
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
