// One diagnostic check's result, its verdict, its JSON form, and how its duration is measured.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace diagnostics {

enum class CheckStatus { ok, warn, error };

// "ok", "warn" or "error".
const char* status_text(CheckStatus status);

struct CheckResult {
    std::string name;
    CheckStatus status = CheckStatus::ok;
    std::uint64_t duration_ms = 0;
    std::string message;
    std::optional<std::string> code;

    bool operator==(const CheckResult&) const = default;
};

// The elapsed time truncated to whole milliseconds.
std::uint64_t elapsed_ms(std::chrono::steady_clock::duration elapsed);

// The partial result with duration_ms measured from `start` to now.
CheckResult check_result(CheckResult partial, std::chrono::steady_clock::time_point start);

// {"name","status","duration_ms","message"} and "code" only when set.
nlohmann::json to_json(const CheckResult& result);

}  // namespace diagnostics
