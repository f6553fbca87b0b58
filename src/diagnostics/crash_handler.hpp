// The fatal-signal handler of crash reporting: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT it
// writes a crash file (signal, time, thread, the size of desktop.log, the crashing thread's
// frames, the memory map) into the application folder and lets the signal end the process.
#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <string>

namespace diagnostics {

// "crash-" ... ".dump": the names the handler gives its files.
inline constexpr const char* CRASH_FILE_PREFIX = "crash-";
inline constexpr const char* CRASH_FILE_SUFFIX = ".dump";

// Installs the handler for this process; the file goes to `folder` (created when missing), and
// `log_file` is the log whose size is noted. Installing again replaces the paths.
util::Status install_crash_handler(const std::filesystem::path& folder, const std::filesystem::path& log_file);

// The path the handler would write now (for tests).
std::string crash_file_path();

}  // namespace diagnostics
