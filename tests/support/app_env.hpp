// Test helpers for the start-up code: a private application folder (APPDATA) and the records of
// its desktop.log.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace support {

// Makes a fresh folder and points APPDATA at it for the object's life.
class TempAppData {
public:
    TempAppData();
    ~TempAppData();
    TempAppData(const TempAppData&) = delete;
    TempAppData& operator=(const TempAppData&) = delete;
    const std::filesystem::path& dir() const { return dir_; }
    // The application folder inside it (APPDATA/com.tessivane.desktop).
    std::filesystem::path app_dir() const { return dir_ / "com.tessivane.desktop"; }

private:
    std::filesystem::path dir_;
    std::string old_;
    bool had_old_ = false;
};

// A fresh temporary folder, removed by the caller.
std::filesystem::path make_temp_dir(const std::string& prefix);

struct LogRecord {
    std::string tag;
    std::string level;
    std::string message;
};

// The records of <app_dir>/logs/desktop.log in file order (none when it does not exist).
std::vector<LogRecord> read_log(const std::filesystem::path& app_dir);
// The messages logged under the tag, in order.
std::vector<std::string> log_messages(const std::filesystem::path& app_dir, const std::string& tag);

}  // namespace support
