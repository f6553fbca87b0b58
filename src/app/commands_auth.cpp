// The account commands: the stored token, the account's devices, invite code and gateway regions,
// applying the hosted session, and the browser sign-in.
#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "auth/api.hpp"
#include "auth/hosted_session.hpp"
#include "auth/oauth.hpp"
#include "config/log.hpp"
#include "config/tokens.hpp"
#include "ipc/backend.hpp"
#include "util/log_text.hpp"
#include "util/runtime.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace app {
namespace {

using Answer = boost::asio::awaitable<util::Result<Dispatcher::Value>>;

util::Result<Dispatcher::Value> to_page(auth::ApiResult<nlohmann::json> r) {
    if (!r) return util::err(auth::api_error_to_string(r.error()));
    return Dispatcher::Value(std::move(r).value());
}

bool looks_like_jwt(const std::string& token) {
    return token.size() >= 3 && token.compare(0, 3, "eyJ") == 0 && std::count(token.begin(), token.end(), '.') == 2;
}

// A GET of the account service with the stored token, answered as JSON.
Answer authorized_get(const char* path, bool want_array) {
    auto token = auth::require_token();
    if (!token) co_return util::err(token.error());
    const auth::ApiClient client = auth::ApiClient::make();
    auto answer = co_await auth::send_authorized(client, token.value(), [path](const auth::ApiClient& c, const std::string& t) {
        net::Request r = c.get(path);
        r.headers = {auth::bearer_header(t)};
        return r;
    });
    co_return to_page(auth::json_answer(std::move(answer), want_array));
}

Answer get_user_devices(const Call&) { co_return co_await authorized_get("/api/v1/users/devices", true); }
Answer get_invite_code(const Call&) { co_return co_await authorized_get("/api/v1/users/invite-code", false); }

Answer revoke_device(const Call& call) {
    auto device_id = args::decode<std::string>(call, "deviceId");
    if (!device_id) co_return util::err(device_id.error());
    auto token = auth::require_token();
    if (!token) co_return util::err(token.error());
    const std::string path = "/api/v1/users/devices/" + net::percent_encode(device_id.value());
    const auth::ApiClient client = auth::ApiClient::make();
    auto answer = auth::check_answer(co_await auth::send_authorized(
        client, token.value(), [&path](const auth::ApiClient& c, const std::string& t) {
            net::Request r = c.request("DELETE", path);
            r.headers = {auth::bearer_header(t)};
            return r;
        }));
    if (!answer) co_return util::err(auth::api_error_to_string(answer.error()));
    co_return Dispatcher::Value(nullptr);
}

Answer get_gateway_regions(const Call&) {
    const auth::ApiClient client = auth::ApiClient::make();
    co_return to_page(auth::json_answer(co_await auth::send_plain(client.get("/api/v1/gateway/regions")), true));
}

Answer apply_hosted_asr_config(const Call& call) {
    auto token = args::decode<std::string>(call, "token");
    if (!token) co_return util::err(token.error());
    auto applied = co_await auth::ensure_hosted_session(std::move(token).value(), false);
    if (!applied) co_return util::err(applied.error());
    co_return Dispatcher::Value(nullptr);
}

Answer start_desktop_login(const Call& call) {
    constexpr std::string_view TAG = "LICENSE";
    auto login = co_await auth::oauth::desktop_login();
    if (!login) {
        config::log_info(TAG, "desktop login command failed: " + util::log_safe(login.error()));
        co_return util::err(login.error());
    }
    const auth::oauth::LoginResult& result = login.value();
    if (auto stored = config::set_auth_token(result.access_token); !stored) co_return util::err(stored.error());
    // A sign-in without a refresh token must not keep the previous account's one: the next 401
    // would renew into that other account.
    if (auto stored = config::store_refresh_token(result.refresh_token.value_or("")); !stored)
        config::log_info(TAG, "failed to persist refresh token: " + stored.error());
    config::log_info(TAG, "desktop login completed: " +
                              (result.email ? util::log_safe(*result.email) : std::string("unknown")));

    auto applied = co_await auth::ensure_hosted_session(result.access_token, false);
    if (applied) {
        config::log_info(TAG, "hosted ASR config applied; restarting backend to load it on boot");
        if (AppState* state = call.state)
            boost::asio::post(util::runtime::blocking(), [state] { (void)ipc::restart_python_backend(state->backend); });
    } else {
        config::log_info(TAG, "failed to apply hosted ASR config: " + applied.error());
    }
    Dispatcher::Value answer = Dispatcher::Value::object();
    answer["email"] = result.email ? Dispatcher::Value(*result.email) : Dispatcher::Value(nullptr);
    co_return answer;
}

}  // namespace

void register_auth_commands(Dispatcher& d) {
    d.sync("get_auth_token", {}, [](const Call&) {
        std::string token = config::load_auth_token();
        config::log_info("LICENSE", "get_auth_token: token_len=" + std::to_string(token.size()) +
                                        " is_jwt=" + (looks_like_jwt(token) ? "true" : "false"));
        return token;
    });
    d.add_coroutine("get_user_devices", get_user_devices);
    d.add_coroutine("revoke_device", revoke_device);
    d.add_coroutine("get_invite_code", get_invite_code);
    d.add_coroutine("get_gateway_regions", get_gateway_regions);
    d.add_coroutine("apply_hosted_asr_config", apply_hosted_asr_config);
    d.add_coroutine("start_desktop_login", start_desktop_login);
}

}  // namespace app
