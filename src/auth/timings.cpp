// The process-wide account timings.
#include "auth/timings.hpp"

#include <mutex>

namespace auth {
namespace {

std::mutex mu;
Timings& current() {
    static Timings t;
    return t;
}

}  // namespace

Timings timings() {
    std::lock_guard lock(mu);
    return current();
}

void set_timings_for_testing(Timings t) {
    std::lock_guard lock(mu);
    current() = std::move(t);
}

}  // namespace auth
