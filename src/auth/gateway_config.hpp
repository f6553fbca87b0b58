// The "tessivane_gateway" object of the settings' "asr" section, through which a hosted session
// reaches the backend, and its one writer.
#pragma once

#include "auth/session_info.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>

namespace auth {

// One read-change-write of the settings file under the settings lock: "asr" gets the provider
// "tessivane_gateway", the two languages and a new gateway object (only a previous "region"
// survives) holding, as "account_digest", the digest of the account the session was opened for
// when it is known. The save's error text on failure.
util::Status write_hosted_asr_config(const SessionInfo& session, const std::string& source_language,
                                     const std::string& target_language, double turn_detection_threshold,
                                     const std::optional<std::string>& account_digest);

}  // namespace auth
