// The remote checks: one request each, judged by its outcome, raced against the check's limit.
#include "diagnostics/remote_checks.hpp"

#include "diagnostics/timings.hpp"
#include "net/endpoints.hpp"
#include "util/json_read.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace diagnostics {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the probe until it ends or the limit passes (then the probe is cancelled where it stands).
boost::asio::awaitable<CheckResult> limited(const char* name, boost::asio::awaitable<CheckResult> probe) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto start = Clock::now();
    boost::asio::steady_timer deadline(co_await boost::asio::this_coro::executor, timings().remote_check_limit);
    auto first = co_await (std::move(probe) || deadline.async_wait(boost::asio::use_awaitable));
    if (first.index() == 0) co_return check_result(std::move(std::get<0>(first)), start);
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
    net::Request request;
    request.method = "HEAD";
    request.url = net::endpoints().api_base_url + "/api/v1/desktop/updates";
    request.total_timeout = timings().remote_check_limit;
    co_return network_verdict(co_await net::async_send(std::move(request)));
}

boost::asio::awaitable<CheckResult> probe_health() {
    net::Request request;
    request.url = net::endpoints().api_base_url + "/api/v1/health";
    request.total_timeout = std::chrono::seconds(15);
    co_return health_verdict(co_await net::async_send(std::move(request)));
}

boost::asio::awaitable<CheckResult> check_network() { co_return co_await limited("network", probe_updates_endpoint()); }

boost::asio::awaitable<CheckResult> check_backend() { co_return co_await limited("backend", probe_health()); }

}  // namespace diagnostics
