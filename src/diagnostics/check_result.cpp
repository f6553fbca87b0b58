// Check results: status texts, the duration rule and the JSON object.
#include "diagnostics/check_result.hpp"

namespace diagnostics {

const char* status_text(CheckStatus status) {
    switch (status) {
        case CheckStatus::ok: return "ok";
        case CheckStatus::warn: return "warn";
        case CheckStatus::error: return "error";
    }
    // Reached only for a value outside the three enumerators, such as one cast from an integer; it
    // counts as an error.
    return "error";
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::duration elapsed) {
    // A negative duration would wrap to a huge number in the unsigned cast, so it is reported as
    // 0.
    if (elapsed.count() < 0) return 0;
    // The cast truncates: 1999 microseconds give 1.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

CheckResult check_result(CheckResult partial, std::chrono::steady_clock::time_point start) {
    partial.duration_ms = elapsed_ms(std::chrono::steady_clock::now() - start);
    return partial;
}

nlohmann::json to_json(const CheckResult& result) {
    nlohmann::json j = {
        {"name", result.name},
        {"status", status_text(result.status)},
        {"duration_ms", result.duration_ms},
        {"message", result.message},
    };
    // Without a code the key is left out, not written as null.
    if (result.code) j["code"] = *result.code;
    return j;
}

}  // namespace diagnostics
