// The time limits and waits of diagnostics, with their documented values. Tests shrink them
// through set_timings_for_testing; they are not user settings.
#pragma once

#include <chrono>

namespace diagnostics {

struct Timings {
    std::chrono::milliseconds remote_check_limit{5000};  // each remote check, and the probe's own client
    std::chrono::milliseconds upload_total{30000};       // one report upload, connect to last byte
    std::chrono::milliseconds auto_report_delay{60000};  // from spawn to the automatic report
    std::chrono::milliseconds crash_upload_total{30000};  // one crash envelope upload
};

Timings timings();
void set_timings_for_testing(Timings t);

}  // namespace diagnostics
