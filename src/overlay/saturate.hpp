// Float-to-integer conversions of the window arithmetic: truncation (and rounding half away from
// zero), saturated at the type's limits, NaN giving 0.
#pragma once

#include "util/numeric.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace overlay {

inline std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

inline std::uint32_t saturate_u32(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

inline std::int32_t trunc_i32(double v) { return saturate_i32(std::trunc(v)); }
inline std::uint32_t trunc_u32(double v) { return saturate_u32(std::trunc(v)); }
inline std::int32_t round_i32(double v) { return util::round_saturate<std::int32_t>(v); }

}  // namespace overlay
