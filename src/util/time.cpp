// Wall-clock helpers on the system clock.
#include "util/time.hpp"

#include <chrono>
#include <ctime>

namespace util {

std::uint64_t unix_millis() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string utc_stamp() {
    // The system clock, as unix_millis reads it: time() reads the kernel's coarse clock, which can
    // still show the last second just after the fine clock has passed into the next.
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
    return buf;
}

}  // namespace util
