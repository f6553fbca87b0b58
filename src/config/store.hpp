// The settings store: the application folders, the settings lock, and the only ways to read and
// write the settings file. Nothing is cached except the subtitle style.
#pragma once

#include "config/settings.hpp"
#include "util/fd.hpp"
#include "util/result.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

namespace config {

// $APPDATA (when set) or $XDG_CONFIG_HOME (else ~/.config), joined with com.tessivane.desktop.
// Not created here.
std::filesystem::path app_data_dir();
// app_data_dir()/config/settings.json.
std::filesystem::path settings_path();
// app_data_dir()/data, created (0700) on every call; creation failures are ignored.
std::filesystem::path data_dir();
// app_data_dir()/models, the speech models folder; not created here, cannot fail.
std::filesystem::path models_dir();
// Creates app_data_dir()/sub with every missing ancestor (each new one 0700) and tightens an
// application folder that already exists to 0700, so nothing inside it is open to other users.
util::Status create_app_subfolder(const std::filesystem::path& sub);
// The folder holding backend/python: the executable's folder when it has one; for the program
// run from inside its build folder, the source folder it was built from; else the executable's
// folder (which then has none).
std::filesystem::path project_root();

// SETTINGS_LOCK together with an flock on config/settings.json.lock, which orders the loads and
// saves of every process that uses this application folder. The flock is waited for at most
// `wait` (at most 0.2 s on the interface thread), without holding up this process's other lockers;
// when another process holds it longer, the holder may read the file (it is only ever replaced
// whole) but every save fails with "settings are locked by another process". Released by
// unlock() or when it goes.
class SettingsLock {
public:
    explicit SettingsLock(std::chrono::milliseconds wait);
    SettingsLock(SettingsLock&& other) noexcept;
    SettingsLock& operator=(SettingsLock&&) = delete;
    ~SettingsLock();
    void unlock();

private:
    std::unique_lock<std::mutex> in_process_;
    util::UniqueFd file_;
};

// The settings lock (not re-entrant); whoever holds it may read and write the file. Waits up to
// 30 s for another process, except on the interface thread, which waits 0.2 s at most (one load
// or save of another process): a save there fails while another process keeps the lock.
SettingsLock lock_settings();
// Marks the thread as the interface thread (the event loop's); an empty id marks none.
void set_interface_thread(std::thread::id id = std::this_thread::get_id());
// Reads the settings under the lock; never fails (a bad file yields the default record). Does
// not wait for another process: while one holds the lock file, the file is read as it stands
// and nothing is repaired or written.
Settings load_settings();
// The load: caller holds the lock. Migrates a legacy token and clamps the overlay size.
Settings read_settings_file();
// The atomic save (temporary file + rename, 0600; a settings file that is a link keeps it and
// its target is replaced); caller holds the lock. Refreshes the style cache on success. Refused while the last load found a file it could not read or set aside.
util::Status write_settings_file(const Settings& s);
// The last saved subtitle style, filled from the file on first use. Do not call with the lock.
SubtitleStyle cached_subtitle_style();

}  // namespace config
