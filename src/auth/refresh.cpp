// The single-flight token renewal.
#include "auth/refresh.hpp"

#include "auth/timings.hpp"
#include "config/log.hpp"
#include "config/tokens.hpp"
#include "net/endpoints.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"

#include <nlohmann/json.hpp>

namespace auth {
namespace {

constexpr std::string_view TAG = "LICENSE";

void clear_access_token() { (void)config::set_auth_token(""); }

}  // namespace

AsyncLock& refresh_lock() {
    static AsyncLock* lock = new AsyncLock();
    return *lock;
}

boost::asio::awaitable<RefreshOutcome> refresh_access_token() {
    const std::string entry_token = config::load_auth_token();
    auto guard = co_await refresh_lock().lock();

    const std::string refresh_token = config::load_refresh_token();
    if (refresh_token.empty()) {
        config::log_info(TAG, "401 received and no refresh token stored; clearing auth token");
        clear_access_token();
        co_return RefreshOutcome::CredentialsCleared;
    }
    const std::string current = config::load_auth_token();
    if (!current.empty() && current != entry_token) {
        config::log_info(TAG, "access token already refreshed by another task; skipping duplicate refresh");
        co_return RefreshOutcome::Refreshed;
    }

    const net::Endpoints endpoints = net::endpoints();
    // Without the client key the service answers 401, which would clear both tokens.
    if (endpoints.auth_service_api_key.empty()) {
        config::log_info(TAG, "token refresh skipped: the authentication service key is not configured");
        co_return RefreshOutcome::Failed;
    }
    auto body = util::json::write_compact(nlohmann::json{{"refresh_token", refresh_token}});
    if (!body) {
        config::log_info(TAG, "refresh http client build failed: " + body.error());
        co_return RefreshOutcome::Failed;
    }
    net::Request request;
    request.method = "POST";
    request.url = endpoints.auth_service_url + "/auth/v1/token?grant_type=refresh_token";
    request.headers = {{"apikey", endpoints.auth_service_api_key}, {"Content-Type", "application/json"}};
    request.body = std::move(body).value();
    request.total_timeout = timings().refresh_total;
    request.max_body = 1024 * 1024;

    auto answer = co_await net::async_send(std::move(request));
    if (co_await cancelled()) co_return RefreshOutcome::Failed;
    if (!answer) {
        config::log_info(TAG, "token refresh network error: " + answer.error());
        co_return RefreshOutcome::Failed;
    }
    const net::Response& r = answer.value();
    if (r.success()) {
        if (!r.body_error.empty()) {
            config::log_info(TAG, "refresh response parse error: " + r.body_error);
            co_return RefreshOutcome::Failed;
        }
        auto parsed = util::json::parse_strict(r.body);
        if (!parsed) {
            config::log_info(TAG, "refresh response parse error: " + parsed.error());
            co_return RefreshOutcome::Failed;
        }
        const nlohmann::json& v = parsed.value().value;
        const nlohmann::json* access = nullptr;
        if (v.is_object()) {
            auto it = v.find("access_token");
            if (it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) access = &*it;
        }
        if (!access) {
            config::log_info(TAG, "refresh response missing access_token");
            co_return RefreshOutcome::Failed;
        }
        if (auto stored = config::set_auth_token(access->get<std::string>()); !stored) {
            config::log_info(TAG, "failed to persist refreshed token: " + stored.error());
            co_return RefreshOutcome::Failed;
        }
        auto rotated = v.find("refresh_token");
        if (rotated != v.end() && rotated->is_string() && !rotated->get_ref<const std::string&>().empty()) {
            if (auto stored = config::store_refresh_token(rotated->get<std::string>()); !stored)
                config::log_info(TAG, "failed to persist rotated refresh token: " + stored.error());
        }
        config::log_info(TAG, "access token refreshed successfully");
        co_return RefreshOutcome::Refreshed;
    }
    if (r.status == 400 || r.status == 401 || r.status == 403) {
        config::log_error(TAG, "refresh token rejected (" + net::status_text(r.status) + "), clearing credentials");
        clear_access_token();
        (void)config::store_refresh_token("");
        co_return RefreshOutcome::CredentialsCleared;
    }
    config::log_info(TAG, "token refresh failed: " + net::status_text(r.status));
    co_return RefreshOutcome::Failed;
}

}  // namespace auth
