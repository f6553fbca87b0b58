// Wall-clock helpers on the system clock.
#include "util/time.hpp"

#include <chrono>

namespace util {

std::uint64_t unix_millis() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace util
