// The two checks that reach the account service: "network" (does the host answer at all, HEAD
// of the updates endpoint) and "backend" (GET of the health endpoint, a 2xx JSON answer). Each
// has its own limit (5 s) and sends no token.
#pragma once

#include "diagnostics/check_result.hpp"
#include "net/http.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

namespace diagnostics {

// Partial results from a transfer's outcome.
CheckResult network_verdict(const util::Result<net::Response>& answer);
CheckResult health_verdict(const util::Result<net::Response>& answer);

boost::asio::awaitable<CheckResult> probe_updates_endpoint();
boost::asio::awaitable<CheckResult> probe_health();

// The probe under the limit; "检查超时（>5s）" (error) when the limit comes first.
boost::asio::awaitable<CheckResult> check_network();
boost::asio::awaitable<CheckResult> check_backend();

}  // namespace diagnostics
