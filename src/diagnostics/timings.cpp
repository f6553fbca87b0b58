// The process-wide diagnostics timings.
#include "diagnostics/timings.hpp"

#include <mutex>

namespace diagnostics {
namespace {

std::mutex MU;
Timings CURRENT;

}  // namespace

Timings timings() {
    std::lock_guard lk(MU);
    return CURRENT;
}

void set_timings_for_testing(Timings t) {
    std::lock_guard lk(MU);
    CURRENT = t;
}

}  // namespace diagnostics
