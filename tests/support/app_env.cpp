// Private application folder and desktop.log reader for the start-up tests.
#include "support/app_env.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace support {

// mkdtemp writes the chosen name over the six X characters in tmpl's own buffer, so tmpl is the
// finished path afterwards.
std::filesystem::path make_temp_dir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

TempAppData::TempAppData() : dir_(make_temp_dir("tessivane-appdata")) {
    // The old value is copied before setenv replaces it, and had_old_ keeps an empty APPDATA apart
    // from an unset one.
    if (const char* old = std::getenv("APPDATA")) {
        old_ = old;
        had_old_ = true;
    }
    setenv("APPDATA", dir_.c_str(), 1);
}

TempAppData::~TempAppData() {
    if (had_old_)
        setenv("APPDATA", old_.c_str(), 1);
    else
        unsetenv("APPDATA");
    // The error_code form does not throw on a file system error, which a destructor must not let
    // out.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::vector<LogRecord> read_log(const std::filesystem::path& app_dir) {
    std::vector<LogRecord> out;
    std::ifstream in(app_dir / "logs" / "desktop.log");
    std::string time, head, message;
    // A record is three lines: time, "[tag] level" and message. A record whose last lines are not
    // written yet is left out until a later read.
    while (std::getline(in, time) && std::getline(in, head) && std::getline(in, message)) {
        LogRecord r;
        auto close = head.find("] ");
        // "[APP] INFO" has its "] " at 4, giving tag "APP" and level "INFO". A head of another
        // shape leaves both empty but keeps the message.
        if (head.size() > 1 && head[0] == '[' && close != std::string::npos) {
            r.tag = head.substr(1, close - 1);
            r.level = head.substr(close + 2);
        }
        r.message = message;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> log_messages(const std::filesystem::path& app_dir, const std::string& tag) {
    std::vector<std::string> out;
    for (auto& r : read_log(app_dir))
        if (r.tag == tag) out.push_back(r.message);
    return out;
}

std::string page_start_failure(const std::filesystem::path& app_dir, const std::string& label) {
    const std::string prefix = "[" + label + "] page title: ";
    bool reported = false;
    for (const auto& message : log_messages(app_dir, "FRONTEND")) {
        if (message.rfind(prefix, 0) != 0) continue;
        reported = true;
        const std::string title = message.substr(prefix.size());
        // One bad title decides the result, even if the page also reported a good one before or
        // after it.
        if (title.rfind("JS-ERR-", 0) == 0 || title.rfind("LISTEN-ERR-", 0) == 0) return "the page failed to start: " + title;
    }
    return reported ? "" : "the page reported no title";
}

}  // namespace support
