// The JSON writers: two-space pretty form (the settings file) and compact form, in the value's
// own key order (ordered_json: declaration order; json: ascending byte order). Strings are
// escaped only where JSON requires; numbers are written in their shortest round-trip form.
#pragma once

#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace util::json {

// Fails only for a string that is not UTF-8 or a binary value.
Result<std::string> write_pretty(const nlohmann::ordered_json& v);
Result<std::string> write_pretty(const nlohmann::json& v);
Result<std::string> write_compact(const nlohmann::ordered_json& v);
Result<std::string> write_compact(const nlohmann::json& v);

// An optional value as the value itself, or null when it is empty.
template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A finite double as written: 1.0, 0.001, 1e20, 1.5e-7 (NaN and infinities are written null).
std::string format_double(double v);

}  // namespace util::json
