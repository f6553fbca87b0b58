// Saturating float-to-integer conversions: truncating, and rounding half away from zero.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace util {

// v without its fraction (truncated toward zero), saturated to T's limits; NaN gives 0.
template <typename T>
T saturate(double v) {
    static_assert(std::is_integral_v<T>);
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    if (v >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    return static_cast<T>(v);
}

// v rounded half away from zero (as std::round does), saturated to T's limits; NaN gives 0.
template <typename T>
T round_saturate(double v) {
    return saturate<T>(std::round(v));
}

}  // namespace util
