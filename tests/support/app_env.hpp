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

// The start-failure guard of the program's pages: "" once the page of the window `label` has
// reported its own title (the program logs every title a page gives itself) and none of its
// titles marks a failed start ("JS-ERR-…", "LISTEN-ERR-…"); else what went wrong.
std::string page_start_failure(const std::filesystem::path& app_dir, const std::string& label);

}  // namespace support
