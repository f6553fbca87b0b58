// The one strict JSON reader: a whole text as one value (no byte-order mark, no trailing
// content, bounded nesting), with every repeated object key reported, and exact typed getters
// that never convert (24.0 is not 24, "24" is not 24, 1 is not true).
#pragma once

#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace util::json {

struct StrictOptions {
    std::size_t max_depth = 128;         // arrays and objects nested this deep or deeper fail
    bool reject_duplicate_keys = false;  // else the later value stays and the key is reported
};

// A key that occurred more than once in one object; parent is the path of keys and indices.
struct DuplicateKey {
    std::vector<std::string> parent;
    std::string key;
};

struct Parsed {
    nlohmann::json value;
    std::vector<DuplicateKey> duplicates;
};

// Parses the text; errors name the position and the kind of fault, never the content.
Result<Parsed> parse_strict(std::string_view text, const StrictOptions& options = {});

// The deepest nesting that parse_strict reads with the default options.
constexpr std::size_t max_readable_depth() { return StrictOptions{}.max_depth - 1; }

// How deeply the value's arrays and objects nest as the reader counts it: 0 for a scalar, 1 for
// {} or [1], 2 for [[1]]. Walks without recursion, so any depth can be measured.
std::size_t nesting_depth(const nlohmann::json& v);

// The value as a T (an integer type): a JSON integer (no fraction, no exponent) within T's range.
template <typename T>
Result<T> get_int(const nlohmann::json& v) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return err("integer out of range");
        return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            if (i < 0) return err("integer out of range");
            if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
                return err("integer out of range");
        } else {
            if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
                return err("integer out of range");
        }
        return static_cast<T>(i);
    }
    return err(std::string("invalid type: ") + v.type_name() + ", expected an integer");
}

Result<bool> get_bool(const nlohmann::json& v);
Result<std::string> get_string(const nlohmann::json& v);

}  // namespace util::json
