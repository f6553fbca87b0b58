// The crash-report switch: the user's "crash_reports_enabled" setting, on unless it is false.
#pragma once

namespace diagnostics {

// Reads the settings anew on every call; only the JSON value false switches reports off.
bool crash_reports_enabled();

}  // namespace diagnostics
