// The remote checks: one request each, judged by its outcome, raced against the check's limit.
#include "diagnostics/remote_checks.hpp"

#include "auth/api.hpp"
#include "auth/async.hpp"
#include "diagnostics/timings.hpp"
#include "util/json_read.hpp"

namespace diagnostics {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the probe until it ends or the limit passes (then the probe is cancelled where it stands).
// The race runs on a strand of its own, as the runtime has several threads. The network probe's
// own client has the same limit but starts later, so its expiry, or any answer that comes after
// the deadline, counts as the deadline's.
boost::asio::awaitable<CheckResult> limited(const char* name, boost::asio::awaitable<CheckResult> probe) {
    const auto start = Clock::now();
    const auto limit = timings().remote_check_limit;
    auto done = co_await auth::on_new_strand(auth::within(limit, std::move(probe)));
    if (done && Clock::now() - start < limit) co_return check_result(std::move(*done), start);
    co_return check_result(CheckResult{name, CheckStatus::error, 0, "检查超时（>5s）", std::nullopt}, start);
}

}  // namespace

CheckResult network_verdict(const util::Result<net::Response>& answer) {
    if (answer) return CheckResult{"network", CheckStatus::ok, 0, "服务器连接正常", std::nullopt};
    return CheckResult{"network", CheckStatus::error, 0, "无法连接服务器", std::nullopt};
}

CheckResult health_verdict(const util::Result<net::Response>& answer) {
    if (answer && answer->success() && answer->body_error.empty() && util::json::parse_strict(answer->body))
        return CheckResult{"backend", CheckStatus::ok, 0, "", std::nullopt};
    return CheckResult{"backend", CheckStatus::warn, 0, "后端健康检查失败", std::nullopt};
}

boost::asio::awaitable<CheckResult> probe_updates_endpoint() {
    // The account service's address with a client of its own: the check's limit, not the account's.
    net::Request request = auth::ApiClient::make().request("HEAD", "/api/v1/desktop/updates");
    request.total_timeout = timings().remote_check_limit;
    co_return network_verdict(co_await net::async_send(std::move(request)));
}

boost::asio::awaitable<CheckResult> probe_health() {
    co_return health_verdict(co_await net::async_send(auth::ApiClient::make().get("/api/v1/health")));
}

boost::asio::awaitable<CheckResult> check_network() { co_return co_await limited("network", probe_updates_endpoint()); }

boost::asio::awaitable<CheckResult> check_backend() { co_return co_await limited("backend", probe_health()); }

}  // namespace diagnostics
