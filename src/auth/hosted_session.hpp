// Reuse or creation of the hosted gateway session: a stored session made for the same account
// and the current languages with more than 600 s left is reused; otherwise the account service
// creates one, which is written into the settings with the account's digest. Then the backend is
// asked to reload its configuration.
#pragma once

#include "auth/api.hpp"
#include "auth/session_info.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace auth {

inline constexpr std::int64_t SESSION_REUSE_MARGIN_SECS = 600;
inline constexpr double DEFAULT_TURN_DETECTION_THRESHOLD = 0.25;
inline constexpr double MIN_TURN_DETECTION_THRESHOLD = 0.1;
inline constexpr double MAX_TURN_DETECTION_THRESHOLD = 0.5;
inline constexpr const char* CLIENT_VERSION = "0.4.53";

struct SessionCreateRequest {
    std::string source_language;
    std::string target_language;
    double turn_detection_threshold = DEFAULT_TURN_DETECTION_THRESHOLD;
};

// The body: device_fingerprint {client_version, os "windows"}, the languages and the threshold,
// keys sorted, compact.
std::string session_create_body(const SessionCreateRequest& request);
// POST {API_BASE_URL}/api/v1/sessions/create with the bearer header and the JSON body.
net::Request session_create_request(const ApiClient& client, const std::string& body, const std::string& token);
// Creates a session through the authorized request rule and reads the answer.
boost::asio::awaitable<ApiResult<SessionInfo>> create_session(const std::string& token, const SessionCreateRequest& request);

// The stored object exists and its snapshot languages equal the current ones byte for byte.
bool session_languages_match(const nlohmann::json* gateway, const std::string& source, const std::string& target);
// Not forced, a token stored, and the expiry strictly later than now + 600 s.
bool session_still_fresh(bool force_new_session, bool token_stored,
                         std::optional<std::chrono::system_clock::time_point> expiry,
                         std::chrono::system_clock::time_point now);
// An RFC 3339 date and time ("T", "t" or a blank between date and time; "Z", "z" or an offset) as
// an instant; nothing when the text is no such time.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(const std::string& text);
// A stored threshold read and clamped to 0.1..0.5 (0.25 when it is no JSON number).
double clamped_threshold(const nlohmann::json* value);

// Queues one command text for the backend: success, or why it could not be queued. The caller
// hands over the link's (the account side does not depend on the link); with none the backend
// counts as not ready. Called on the runtime; it must not block.
using CommandSender = std::function<util::Status(std::string text)>;

// Success or an error text (an ApiError's text or the settings save's error). Logs under
// "LICENSE" only the reuse, language, forced, account, applied and IPC-not-ready lines. The
// backend is told through `send`.
boost::asio::awaitable<util::Status> ensure_hosted_session(std::string token, bool force_new_session,
                                                           CommandSender send);

}  // namespace auth
