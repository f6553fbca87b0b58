// The gateway object writer.
#include "auth/gateway_config.hpp"

#include "config/store.hpp"

#include <cmath>
#include <optional>

namespace auth {

// Loads the whole settings file, rebuilds its asr section in memory and saves everything with one
// write. The old section is copied first, so keys not named here survive, while the gateway object
// starts empty and drops the previous session's fields.
util::Status write_hosted_asr_config(const SessionInfo& session, const std::string& source_language,
                                     const std::string& target_language, double turn_detection_threshold,
                                     const std::optional<std::string>& account_digest) {
    using nlohmann::json;
    // Held until return, so no other holder of this lock can save between the read and the write.
    auto lock = config::lock_settings();
    config::Settings settings = config::read_settings_file();

    json asr = json::object();
    std::optional<json> region;
    // A missing or non-object section counts as empty.
    if (auto it = settings.extra.find("asr"); it != settings.extra.end() && it->second.is_object()) {
        asr = it->second;
        auto gw = asr.find("tessivane_gateway");
        if (gw != asr.end() && gw->is_object()) {
            if (auto r = gw->find("region"); r != gw->end()) region = *r;
        }
    }
    asr["provider"] = "tessivane_gateway";
    asr["language"] = source_language;
    asr["target_language"] = target_language;

    json gateway = {
        {"gateway_url", session.gateway_url},
        {"session_token", session.session_token},
        {"provider", session.provider},
        {"session_id", session.session_id},
        {"expires_at", session.expires_at},
        {"heartbeat_interval", session.heartbeat_interval},
        {"heartbeat_timeout", session.heartbeat_timeout},
        {"turn_detection_threshold",
         std::isfinite(turn_detection_threshold) ? json(turn_detection_threshold) : json(nullptr)},
        {"source_language", source_language},
        {"target_language", target_language},
    };
    // Copied back unchanged, whatever its JSON type.
    if (region) gateway["region"] = *region;
    // Without a digest the key stays absent, and plan_session then refuses to reuse this session.
    if (account_digest) gateway["account_digest"] = *account_digest;
    asr["tessivane_gateway"] = std::move(gateway);
    settings.extra["asr"] = std::move(asr);
    return config::write_settings_file(settings);
}

}  // namespace auth
