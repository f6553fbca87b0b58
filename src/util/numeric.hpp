// Rounding half away from zero and saturating float-to-integer conversion.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace util {

// v rounded half away from zero, saturated to T's limits; NaN gives 0.
template <typename T>
T round_saturate(double v) {
    static_assert(std::is_integral_v<T>);
    if (std::isnan(v)) return 0;
    double r = std::round(v);  // std::round rounds halves away from zero
    if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(r);
}

}  // namespace util
