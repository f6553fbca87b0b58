// The upload of the plain-text diagnostics report to the account service.
#pragma once

#include "auth/api.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>

namespace auth {

// POST /api/v1/diagnostics/report {"report": text} by the authorized request rule; the answer's
// JSON value or the ApiError.
boost::asio::awaitable<ApiResult<nlohmann::json>> upload_diagnostics_report(std::string token, std::string text);

}  // namespace auth
