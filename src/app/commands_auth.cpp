// The account commands: the stored token, the account's devices, invite code and gateway regions,
// applying the hosted session, and the browser sign-in with its cancel.
#include "app/app_state.hpp"
#include "app/dispatcher.hpp"
#include "auth/api.hpp"
#include "auth/async.hpp"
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
    auto answer = co_await auth::send_authorized_no_body("GET", path, token.value());
    co_return to_page(auth::json_answer(std::move(answer), want_array));
}

Answer get_user_devices(const Call&) { co_return co_await authorized_get("/api/v1/users/devices", true); }
Answer get_invite_code(const Call&) { co_return co_await authorized_get("/api/v1/users/invite-code", false); }

Answer revoke_device(const Call&, std::string device_id) {
    auto token = auth::require_token();
    if (!token) co_return util::err(token.error());
    const std::string path = "/api/v1/users/devices/" + net::percent_encode(device_id);
    auto sent = co_await auth::send_authorized_no_body("DELETE", path, token.value());
    const auto answer = auth::check_answer(std::move(sent));
    if (!answer) co_return util::err(auth::api_error_to_string(answer.error()));
    co_return Dispatcher::Value(nullptr);
}

Answer get_gateway_regions(const Call&) {
    const auth::ApiClient client = auth::ApiClient::make();
    net::Request request = client.get("/api/v1/gateway/regions");
    auto answer = co_await auth::send_plain(std::move(request));
    co_return to_page(auth::json_answer(std::move(answer), true));
}

Answer apply_hosted_asr_config(const Call& call, std::string token) {
    // Made before it is awaited: no temporary of the call lives across the suspension.
    auto ensure = auth::ensure_hosted_session(std::move(token), false, command_sender_of(link_of(call.state)));
    auto applied = co_await std::move(ensure);
    if (!applied) co_return util::err(applied.error());
    co_return Dispatcher::Value(nullptr);
}

constexpr std::string_view LICENSE = "LICENSE";

// Steps 17 to 19 of the sign-in: the tokens stored; the error text when the access token is not.
util::Status store_sign_in(const auth::oauth::LoginResult& result) {
    if (auto stored = config::set_auth_token(result.access_token); !stored) return stored;
    // A sign-in without a refresh token must not keep the previous account's one: the next 401
    // would renew into that other account.
    if (auto stored = config::store_refresh_token(result.refresh_token.value_or("")); !stored)
        config::log_info(LICENSE, "failed to persist refresh token: " + stored.error());
    config::log_info(LICENSE, "desktop login completed: " +
                                  (result.email ? util::log_safe(*result.email) : std::string("unknown")));
    return {};
}

void after_session(const util::Status& applied, AppState* state) {
    if (!applied) {
        config::log_info(LICENSE, "failed to apply hosted ASR config: " + applied.error());
        return;
    }
    config::log_info(LICENSE, "hosted ASR config applied; restarting backend to load it on boot");
    if (!state) return;
    boost::asio::post(util::runtime::blocking(), [backend = state->backend, link = state->link] {
        (void)ipc::restart_python_backend(*backend, *link);
    });
}

// Tells the pages what the sign-in waits for, with the address to open by hand.
constexpr std::string_view WAITING_EVENT = "desktop-login-waiting";

Answer sign_in(shell::Shell* app, AppState* state, auth::oauth::BrowserOpener open_browser) {
    auto waiting = [app](const auth::oauth::LoginWaiting& w) {
        app->emit(WAITING_EVENT, nlohmann::json{{"browser_opened", w.browser_opened}, {"url", w.url}});
    };
    const auto login = co_await auth::oauth::desktop_login(waiting, std::move(open_browser));
    if (!login) config::log_info(LICENSE, "desktop login command failed: " + util::log_safe(login.error()));
    if (!login) co_return util::err(login.error());
    const util::Status stored = store_sign_in(login.value());
    if (!stored) co_return util::err(stored.error());
    auto ensure = auth::ensure_hosted_session(login.value().access_token, false, command_sender_of(link_of(state)));
    const util::Status applied = co_await std::move(ensure);
    after_session(applied, state);
    Dispatcher::Value answer = Dispatcher::Value::object();
    answer["email"] = login.value().email ? Dispatcher::Value(*login.value().email) : Dispatcher::Value(nullptr);
    co_return answer;
}

// The sign-in races its wait against a time limit, so it runs on a strand.
Answer start_desktop_login(const Call& call, auth::oauth::BrowserOpener open_browser) {
    co_return co_await auth::on_new_strand(sign_in(&call.app, call.state, std::move(open_browser)));
}

}  // namespace

void register_auth_commands(Dispatcher& d, process::Opener open_browser) {
    d.sync("get_auth_token", {}, [](const Call&) {
        std::string token = config::load_auth_token();
        config::log_info("LICENSE", "get_auth_token: token_len=" + std::to_string(token.size()) +
                                        " is_jwt=" + (looks_like_jwt(token) ? "true" : "false"));
        return token;
    });
    d.add_coroutine("get_user_devices", get_user_devices);
    d.coroutine<std::string>("revoke_device", {"deviceId"}, revoke_device);
    d.add_coroutine("get_invite_code", get_invite_code);
    d.add_coroutine("get_gateway_regions", get_gateway_regions);
    d.coroutine<std::string>("apply_hosted_asr_config", {"token"}, apply_hosted_asr_config);
    d.add_coroutine("start_desktop_login",
                    [open_browser](const Call& call) { return start_desktop_login(call, open_browser); });
    d.sync("cancel_desktop_login", {}, [](const Call&) { (void)auth::oauth::cancel_desktop_login(); });
}

}  // namespace app
