// The single-flight token renewal.
#include "auth/refresh.hpp"

#include "auth/timings.hpp"
#include "config/log.hpp"
#include "config/tokens.hpp"
#include "net/endpoints.hpp"
#include "net/http.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"

#include <nlohmann/json.hpp>

#include <optional>

namespace auth {
namespace {

constexpr std::string_view REFRESH_TAG = "LICENSE";

// An empty string stands for "no token" in the store, which is what the empty() tests in
// before_request rely on.
void clear_access_token() { (void)config::set_auth_token(""); }

// The checks under the lock before anything is sent; an outcome when no request goes out, else
// the renewal request in `request`. (Kept out of the coroutine: GCC 12 mishandles block-scoped
// locals of coroutines.)
std::optional<RefreshOutcome> before_request(const std::string& entry_token, net::Request& request) {
    // Read with the lock held, so a refresh token that the previous holder has just rotated is the
    // one sent, not the older one it replaced.
    const std::string refresh_token = config::load_refresh_token();
    if (refresh_token.empty()) {
        config::log_info(REFRESH_TAG, "401 received and no refresh token stored; clearing auth token");
        clear_access_token();
        return RefreshOutcome::CredentialsCleared;
    }
    // Two tasks may both enter with token "A". The first renews it and stores "B"; the second then
    // gets the lock, reads "B", sees that it differs from its entry token and answers Refreshed
    // with no request of its own. An empty stored token is no sign of a renewal, so that case goes
    // on to the request.
    const std::string current = config::load_auth_token();
    if (!current.empty() && current != entry_token) {
        config::log_info(REFRESH_TAG, "access token already refreshed by another task; skipping duplicate refresh");
        return RefreshOutcome::Refreshed;
    }
    const net::Endpoints endpoints = net::endpoints();
    // Without the client key the service answers 401, which would clear both tokens.
    if (endpoints.auth_service_api_key.empty()) {
        config::log_info(REFRESH_TAG, "token refresh skipped: the authentication service key is not configured");
        return RefreshOutcome::Failed;
    }
    auto body = util::json::write_compact(nlohmann::json{{"refresh_token", refresh_token}});
    if (!body) {
        config::log_info(REFRESH_TAG, "refresh http client build failed: " + body.error());
        return RefreshOutcome::Failed;
    }
    request.method = "POST";
    request.url = endpoints.auth_service_url + "/auth/v1/token?grant_type=refresh_token";
    request.headers = {{"apikey", endpoints.auth_service_api_key}, {"Content-Type", "application/json"}};
    request.body = std::move(body).value();
    request.total_timeout = timings().refresh_total;
    request.max_body = 1024 * 1024;
    return std::nullopt;
}

// A success status alone is not enough: the body must have arrived whole, parse, and hold a
// non-empty access_token string. Each of these checks answers Failed before anything is stored.
RefreshOutcome after_success(const net::Response& r) {
    if (!r.body_error.empty()) {
        config::log_info(REFRESH_TAG, "refresh response parse error: " + r.body_error);
        return RefreshOutcome::Failed;
    }
    auto parsed = util::json::parse_strict(r.body);
    if (!parsed) {
        config::log_info(REFRESH_TAG, "refresh response parse error: " + parsed.error());
        return RefreshOutcome::Failed;
    }
    const nlohmann::json& v = parsed.value().value;
    // Points into `parsed`, so it is valid only while that lives. It stays null for an answer that
    // is no object and for a token that is absent, not a string or empty, and all of these share
    // one log line.
    const nlohmann::json* access = nullptr;
    if (v.is_object()) {
        auto it = v.find("access_token");
        if (it != v.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) access = &*it;
    }
    if (!access) {
        config::log_info(REFRESH_TAG, "refresh response missing access_token");
        return RefreshOutcome::Failed;
    }
    // The access token goes in first: when that fails, the function returns before it touches the
    // stored refresh token.
    if (auto stored = config::set_auth_token(access->get<std::string>()); !stored) {
        config::log_info(REFRESH_TAG, "failed to persist refreshed token: " + stored.error());
        return RefreshOutcome::Failed;
    }
    // A new refresh token is optional: when it is absent, null or empty, the stored one stays in
    // use. Failing to store it is only logged, because the new access token is already in place
    // and the outcome is still Refreshed.
    auto rotated = v.find("refresh_token");
    if (rotated != v.end() && rotated->is_string() && !rotated->get_ref<const std::string&>().empty()) {
        if (auto stored = config::store_refresh_token(rotated->get<std::string>()); !stored)
            config::log_info(REFRESH_TAG, "failed to persist rotated refresh token: " + stored.error());
    }
    config::log_info(REFRESH_TAG, "access token refreshed successfully");
    return RefreshOutcome::Refreshed;
}

// Sorts the answer into no response, success, refusal and any other status. Only a refusal clears
// credentials: a 401 empties both tokens, while a 503 or a network error leaves both for a later
// attempt.
RefreshOutcome after_answer(const util::Result<net::Response>& answer) {
    if (!answer) {
        config::log_info(REFRESH_TAG, "token refresh network error: " + answer.error());
        return RefreshOutcome::Failed;
    }
    const net::Response& r = answer.value();
    if (r.success()) return after_success(r);
    if (r.status == 400 || r.status == 401 || r.status == 403) {
        config::log_error(REFRESH_TAG, "refresh token rejected (" + net::status_text(r.status) + "), clearing credentials");
        clear_access_token();
        (void)config::store_refresh_token("");
        return RefreshOutcome::CredentialsCleared;
    }
    config::log_info(REFRESH_TAG, "token refresh failed: " + net::status_text(r.status));
    return RefreshOutcome::Failed;
}

}  // namespace

// Allocated once and never deleted, so the lock is still there for a coroutine that holds or
// awaits it while static objects are destroyed at exit.
AsyncLock& refresh_lock() {
    static AsyncLock* lock = new AsyncLock();
    return *lock;
}

// Control runs from the entry token through the lock to before_request, which may settle the
// outcome alone; otherwise the request is sent and after_answer stores or clears the tokens.
boost::asio::awaitable<RefreshOutcome> refresh_access_token() {
    // Must be read before waiting for the lock. Read afterwards, it would equal the current token,
    // and each waiting task would renew again.
    const std::string entry_token = config::load_auth_token();
    // Held until the coroutine ends, across the network wait too, so the next task finds the new
    // tokens already stored.
    auto guard = co_await refresh_lock().lock();
    net::Request request;
    if (auto decided = before_request(entry_token, request)) co_return *decided;
    auto answer = co_await net::async_send(std::move(request));
    // Has to stand between the send and after_answer, because after_answer is where tokens are
    // written or cleared and the answer is logged.
    if (co_await cancelled()) co_return RefreshOutcome::Failed;
    co_return after_answer(answer);
}

}  // namespace auth
