// Load and save of settings.json under SETTINGS_LOCK, the quarantine of a file that cannot be
// read as settings, the legacy-token migration, and the subtitle style cache.
#include "config/store.hpp"

#include "config/log.hpp"
#include "config/tokens.hpp"
#include "util/fs.hpp"
#include "util/json_read.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <optional>
#include <shared_mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace config {
namespace {

constexpr std::string_view STORE_TAG = "SETTINGS";

// A settings file is a few kilobytes; one larger than this is not read as settings.
constexpr std::size_t SETTINGS_MAX_BYTES = 4u << 20;

std::mutex SETTINGS_LOCK;

struct StyleCache {
    std::shared_mutex lock;
    std::optional<SubtitleStyle> style;
};
StyleCache SUBTITLE_STYLE_CACHE;

// How long a save waits for another process to let go of the settings, and how often it looks.
// Other processes of this program hold the lock for one load or save each; even many of them on a
// busy machine are through well within this. The interface thread waits no longer than a
// moment: another process's single load or save, not a holder that keeps the lock.
constexpr std::chrono::milliseconds SAVE_WAIT{30000};
constexpr std::chrono::milliseconds INTERFACE_WAIT{200};
constexpr std::chrono::milliseconds LOCK_POLL{2};
constexpr std::string_view LOCKED_ELSEWHERE = "settings are locked by another process";

// The thread that runs the interface; a lock taken there waits for another process a moment only.
std::atomic<std::thread::id> INTERFACE_THREAD{};

// Set (under SETTINGS_LOCK) while the holder of SETTINGS_LOCK could not get the lock file from
// another process in time: the file may then be read but nothing may be written.
bool HELD_ELSEWHERE = false;

// Set (under SETTINGS_LOCK) while the last load found a file it could neither read nor set aside:
// the record in hand is then a stand-in, and no save may replace the file with it.
std::optional<std::string> KEEP_FILE_REASON;

void log(const std::string& message) { log_info(STORE_TAG, message); }

// A legacy copy from the project folder, when the application folder has no settings file yet.
void copy_legacy_settings(const std::filesystem::path& path) {
    std::error_code ec;
    auto legacy = project_root() / "config" / "settings.json";
    if (!std::filesystem::exists(legacy, ec)) return;
    if (legacy.lexically_normal() == path.lexically_normal()) return;
    if (!create_app_subfolder("config")) return;
    if (!std::filesystem::copy_file(legacy, path, ec)) return;
    ::chmod(path.c_str(), 0600);
}

// Sets a file that cannot be read as settings aside; false when it stays where it is. `failure`
// says what failed: "parse {path} failed ({error})".
bool quarantine(const std::filesystem::path& path, const std::string& failure) {
    auto target = path.parent_path() / ("settings.json.corrupt-" + std::to_string(util::unix_millis()));
    log(failure + "; quarantining to " + target.string() + " and falling back to defaults");
    std::error_code ec;
    std::filesystem::rename(path, target, ec);
    if (ec) {
        log("quarantine of " + path.string() + " failed (" + util::error_text(ec) +
            "); the file is kept and the defaults are used without saving");
        return false;
    }
    ::chmod(target.c_str(), 0600);
    return true;
}

std::optional<std::string> legacy_token(std::string_view text) {
    auto parsed = util::json::parse_strict(text);
    if (!parsed || !parsed->value.is_object()) return std::nullopt;
    auto it = parsed->value.find("auth_token");
    if (it == parsed->value.end() || !it->is_string()) return std::nullopt;
    auto token = it->get<std::string>();
    if (token.empty()) return std::nullopt;
    return token;
}

void migrate_legacy_token(Settings& s, const std::string& token) {
    log("migrating auth_token from settings.json to secure storage (len=" + std::to_string(token.size()) + ")");
    // The protected file and then the mirror, under the token file's own lock.
    auto stored = set_auth_token(token);
    if (!stored) {
        log("auth token migration failed: " + stored.error());
        return;
    }
    s.extra.erase("auth_token");
    (void)write_settings_file(s);
}

}  // namespace

// The lock file is opened anew each time: the application folder may change between two locks
// (tests move it). Without one (the folder cannot be created) only this process is ordered.
// The lock file is only ever taken by the holder of SETTINGS_LOCK, so within this process it is
// never in the way; while another process holds it, SETTINGS_LOCK is let go between two looks,
// and this process's loads and saves go on meanwhile.
SettingsLock::SettingsLock(std::chrono::milliseconds wait) : in_process_(SETTINGS_LOCK) {
    HELD_ELSEWHERE = false;
    if (std::this_thread::get_id() == INTERFACE_THREAD.load()) wait = std::min(wait, INTERFACE_WAIT);
    if (!create_app_subfolder("config")) return;
    auto path = settings_path();
    path += ".lock";
    file_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file_) return;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (::flock(file_.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EWOULDBLOCK && std::chrono::steady_clock::now() < deadline) {
            in_process_.unlock();
            std::this_thread::sleep_for(LOCK_POLL);
            in_process_.lock();
            HELD_ELSEWHERE = false;
            continue;
        }
        file_.reset();
        if (error == EWOULDBLOCK) {
            HELD_ELSEWHERE = true;
            log(std::string(LOCKED_ELSEWHERE) + "; reading without saving");
        }
        return;
    }
}

SettingsLock::SettingsLock(SettingsLock&& other) noexcept
    : in_process_(std::move(other.in_process_)), file_(std::move(other.file_)) {}

SettingsLock::~SettingsLock() { unlock(); }

void SettingsLock::unlock() {
    file_.reset();  // closing the only descriptor releases the flock
    if (in_process_.owns_lock()) in_process_.unlock();
}

SettingsLock lock_settings() { return SettingsLock(SAVE_WAIT); }

void set_interface_thread(std::thread::id id) { INTERFACE_THREAD.store(id); }

Settings load_settings() {
    auto guard = SettingsLock(std::chrono::milliseconds(0));
    return read_settings_file();
}

Settings read_settings_file() {
    auto path = settings_path();
    log("loading from " + path.string());
    KEEP_FILE_REASON.reset();

    std::error_code ec;
    // Without the lock file every repair below waits for a later load: this one only reads.
    if (!HELD_ELSEWHERE && !std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
        copy_legacy_settings(path);

    auto bytes = util::read_regular_file(path, SETTINGS_MAX_BYTES);
    using Fault = util::FileRead::Fault;
    if (bytes.fault == Fault::not_regular || bytes.fault == Fault::too_large) {
        // Not a settings file at all (a FIFO, a device, a huge file): set aside like one that
        // does not parse.
        Settings defaults;
        if (HELD_ELSEWHERE) return defaults;
        if (quarantine(path, "read " + path.string() + " failed (" + bytes.error + ")"))
            (void)write_settings_file(defaults);
        else
            KEEP_FILE_REASON = "settings file " + path.string() + " could not be set aside";
        return defaults;
    }
    if (!bytes) {
        log("read " + path.string() + " failed (" + bytes.error + "), falling back to defaults");
        Settings defaults;
        // Only a missing file is replaced; one that exists but cannot be read is left alone.
        if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
            (void)write_settings_file(defaults);
        else
            KEEP_FILE_REASON = "settings file " + path.string() + " cannot be read (" + bytes.error + ")";
        return defaults;
    }
    const std::string& text = bytes.bytes;

    std::optional<std::string> token;
    util::Result<Settings> parsed = util::err("");
    if (auto bad = util::utf8_error_offset(text); bad != std::string_view::npos) {
        parsed = util::err("invalid UTF-8 at byte " + std::to_string(bad));
    } else {
        token = legacy_token(text);
        parsed = parse_settings(text);
    }
    if (!parsed) {
        Settings defaults;
        if (HELD_ELSEWHERE) return defaults;
        if (quarantine(path, "parse " + path.string() + " failed (" + parsed.error() + ")"))
            (void)write_settings_file(defaults);
        else
            KEEP_FILE_REASON = "settings file " + path.string() + " could not be set aside";
        return defaults;
    }
    Settings s = std::move(*parsed);

    if (token && !HELD_ELSEWHERE) migrate_legacy_token(s, *token);

    log("loaded auth_token_len=" + std::to_string(stored_auth_token_length()) + " from secure storage");

    if (clamp_subtitle_window(s.subtitle_window)) (void)write_settings_file(s);
    return s;
}

util::Status write_settings_file(const Settings& s) {
    auto path = settings_path();
    log("save start: path=" + path.string());
    if (HELD_ELSEWHERE) return util::err(std::string(LOCKED_ELSEWHERE));
    if (KEEP_FILE_REASON) return util::err(*KEEP_FILE_REASON + "; not overwriting it");
    auto dir = path.parent_path();
    if (auto st = create_app_subfolder("config"); !st)
        return util::err("failed to create settings dir " + dir.string() + ": " + st.error());
    auto text = settings_to_text(s);
    if (!text) return util::err("failed to serialize settings: " + text.error());
    // A settings file kept elsewhere through a link stays a link: its target is replaced.
    auto target = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        target = std::filesystem::canonical(path, ec);
        if (ec) return util::err("failed to resolve " + path.string() + ": " + util::error_text(ec));
    }
    if (auto st = util::replace_file(target, *text); !st) return st;
    log("save ok");
    std::unique_lock w(SUBTITLE_STYLE_CACHE.lock);
    SUBTITLE_STYLE_CACHE.style = s.subtitle_style;
    return {};
}

SubtitleStyle cached_subtitle_style() {
    {
        std::shared_lock r(SUBTITLE_STYLE_CACHE.lock);
        if (SUBTITLE_STYLE_CACHE.style) return *SUBTITLE_STYLE_CACHE.style;
    }
    SubtitleStyle loaded = load_settings().subtitle_style;
    std::unique_lock w(SUBTITLE_STYLE_CACHE.lock);
    // A save may have filled the cache meanwhile; its style is the newer one.
    if (!SUBTITLE_STYLE_CACHE.style) SUBTITLE_STYLE_CACHE.style = loaded;
    return *SUBTITLE_STYLE_CACHE.style;
}

}  // namespace config
