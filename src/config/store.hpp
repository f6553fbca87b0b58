// The settings store: the application folders, the settings lock, and the only ways to read and
// write the settings file. Nothing is cached except the subtitle style.
#pragma once

#include "config/settings.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <mutex>

namespace config {

// $APPDATA (when set) or $XDG_CONFIG_HOME (else ~/.config), joined with com.tessivane.desktop.
// Not created here.
std::filesystem::path app_data_dir();
// app_data_dir()/config/settings.json.
std::filesystem::path settings_path();
// app_data_dir()/data, created (0700) on every call; creation failures are ignored.
std::filesystem::path data_dir();
// The folder holding backend/python: the executable's folder or its nearest ancestor that has
// one; the executable's folder when none has.
std::filesystem::path project_root();

// The process-wide settings lock (not re-entrant); whoever holds it may read and write the file.
std::unique_lock<std::mutex> lock_settings();
// Reads the settings under the lock; never fails (a bad file yields the default record).
Settings load_settings();
// The load: caller holds the lock. Migrates a legacy token and clamps the overlay size.
Settings read_settings_file();
// The atomic save (temporary file + rename, 0600); caller holds the lock. Refreshes the style
// cache on success. Refused while the last load found a file it could not read or set aside.
util::Status write_settings_file(const Settings& s);
// The last saved subtitle style, filled from the file on first use. Do not call with the lock.
SubtitleStyle cached_subtitle_style();

}  // namespace config
