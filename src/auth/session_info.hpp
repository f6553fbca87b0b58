// The hosted gateway session as the account service describes it in its answer to the session
// creation, read strictly: all eight fields required, each of its exact JSON type.
#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace auth {

struct SessionInfo {
    std::string session_token;
    std::string gateway_url;
    std::string provider;
    std::string session_id;
    std::string expires_at;  // RFC 3339 text, kept as sent
    std::int64_t expires_in = 0;
    std::int64_t heartbeat_interval = 0;
    std::int64_t heartbeat_timeout = 0;
};

// The whole answer body as one SessionInfo: an object with the eight keys in any order (unknown
// keys dropped, a known key twice refused) or an array of the eight values in declaration order;
// only white space may follow.
util::Result<SessionInfo> read_session_info(std::string_view body);

}  // namespace auth
