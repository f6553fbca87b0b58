// The crash-report client: the fatal-signal handler for this run, and the upload of the crash
// files earlier runs left in the application folder, one envelope each, to the address's project.
#pragma once

#include "diagnostics/sentry_dsn.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <filesystem>

namespace diagnostics {

// The entry point's start of crash reporting: with SENTRY_DSN set to a non-blank text, logs
// "initializing crash reporting" and starts the client; an address that does not parse leaves
// crash reporting off with one record saying why.
void init_crash_reporting();

// Parses the address, installs the handler and starts the upload of pending crash files on the
// blocking pool. Fails (and changes nothing) for an address that does not parse.
util::Status start_crash_reporting(const std::string& dsn);

// Sends every pending crash file of the folder and removes each one that the service answered
// (kept for a later start when no answer came, or the service was unavailable: 429, 5xx). The
// number of envelopes the service accepted.
std::size_t upload_pending_crashes(const Dsn& dsn, const std::filesystem::path& folder,
                                   const std::filesystem::path& log_file);

// The log text of the crashed run up to the size it had at the crash (its last 256 KiB), from
// the log or, when it has been rotated since, from its first backup.
std::string crashed_run_log(const std::filesystem::path& log_file, std::uint64_t size_at_crash);

}  // namespace diagnostics
