// The four checks that look only at the program's own state: the backend link, the capture,
// the recognition set-up and the translation set-up. Each verdict is a pure function of its
// inputs; the checks read the inputs and measure their duration. None fails, writes or logs.
#pragma once

#include "diagnostics/check_result.hpp"
#include "ipc/link_state.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace diagnostics {

// Partial results (duration_ms still 0).
// last_exit: the backend's last exit of its own with its last output (ipc::last_backend_exit),
// told with a link that is down.
CheckResult ipc_verdict(bool connected, const std::string& last_exit = "");
CheckResult audio_verdict(bool heartbeat_fresh, float level, std::optional<std::uint64_t> seconds_since_audible);
CheckResult asr_verdict(bool ipc_connected, const std::string& configured_provider, const std::string& backend_provider,
                        bool backend_session, const std::optional<std::string>& missing_model_folder);
CheckResult translation_verdict(const nlohmann::json& translation, const std::string& asr_provider);

// True when `value` is an object whose member `key` is a string that is not blank.
bool has_filled_text(const nlohmann::json& value, const char* key);

// Heartbeat fresh: stamped and less than 4 s before now (whole UNIX seconds).
bool heartbeat_fresh(std::uint64_t heartbeat, std::uint64_t now);

CheckResult check_ipc(const ipc::LinkState& link);
CheckResult check_audio();
CheckResult check_asr(const ipc::LinkState& link);
CheckResult check_translation();

}  // namespace diagnostics
