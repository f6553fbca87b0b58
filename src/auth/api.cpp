// The account service client and the authorized request rule.
#include "auth/api.hpp"

#include "auth/refresh.hpp"
#include "auth/timings.hpp"
#include "config/log.hpp"
#include "config/tokens.hpp"
#include "net/endpoints.hpp"
#include "util/json_read.hpp"

namespace auth {
namespace {

// The request goes to the client's own service: its address is the base address followed by
// nothing, a path or a query.
bool for_service(const ApiClient& client, const std::string& url) {
    const std::string& base = client.base_url;
    // An empty base is a prefix of every address, so it is refused outright.
    if (base.empty() || url.compare(0, base.size(), base) != 0) return false;
    // A matching prefix is not enough: a longer host name can begin with the same text, so the
    // next character must end the host part.
    return url.size() == base.size() || url[base.size()] == '/' || url[base.size()] == '?';
}

boost::asio::awaitable<ApiResult<net::Response>> send_for(const ApiClient& client, const net::Request& request) {
    // Checked on the finished request, because the caller's builder may have set any address; the
    // repetition after a renewal passes through here too.
    if (!for_service(client, request.url))
        co_return ApiError::network("refusing to send the access token to a host other than the account service");
    auto answer = co_await net::async_send(request);
    // Only a failed exchange is an error here; a 404 or 500 is still an answer.
    if (!answer) co_return ApiError::network(answer.error());
    co_return std::move(answer).value();
}

}  // namespace

std::string api_error_to_string(const ApiError& e) {
    switch (e.kind) {
        case ApiError::Kind::Network: return "network error: " + e.detail;
        case ApiError::Kind::Unauthorized: return "unauthorized";
        case ApiError::Kind::Server: return "server error: " + std::to_string(e.status);
        case ApiError::Kind::Parse: return "parse error: " + e.detail;
    }
    // Reached only when kind holds none of the enumerators.
    return "unauthorized";
}

ApiClient ApiClient::make() { return ApiClient{net::endpoints().api_base_url, timings().api_total}; }

net::Request ApiClient::request(std::string method, std::string_view path) const {
    net::Request r;
    r.method = std::move(method);
    // Joined as given, with no separator added: a non-empty path must bring its own '/' or '?', or
    // send_for refuses the request.
    r.url = base_url + std::string(path);
    r.total_timeout = total_timeout;
    return r;
}

util::Result<std::string> require_token() {
    std::string token = config::load_auth_token();
    if (token.empty()) return util::err("not authenticated");
    return token;
}

std::pair<std::string, std::string> bearer_header(const std::string& token) {
    return {"Authorization", "Bearer " + token};
}

boost::asio::awaitable<ApiResult<net::Response>> send_authorized(const ApiClient& client, std::string token,
                                                                  RequestBuilder build) {
    auto first = co_await send_for(client, build(client, token));
    // Transport errors and statuses such as 403 or 500 go straight back, since a new token is
    // fetched for 401 alone.
    if (!first || first.value().status != 401) co_return first;

    config::log_info("LICENSE", "API request returned 401, attempting token refresh");
    // Without a renewal the caller gets the original 401, which check_answer turns into
    // Unauthorized.
    if (co_await refresh_access_token() != RefreshOutcome::Refreshed) co_return first;
    // The refresh reports only an outcome, so the new token is read back from the store.
    std::string renewed = config::load_auth_token();
    if (renewed.empty()) co_return first;
    // The request is built afresh because its header carries the token. A second 401 is returned
    // as it is, so there is no loop.
    co_return co_await send_for(client, build(client, renewed));
}

boost::asio::awaitable<ApiResult<net::Response>> send_authorized_no_body(std::string method, std::string path,
                                                                          std::string token) {
    const ApiClient client = ApiClient::make();
    // The captured references stay valid because this coroutine's frame holds both strings until
    // the awaited send ends.
    const RequestBuilder build = [&method, &path](const ApiClient& c, const std::string& t) {
        net::Request r = c.request(method, path);
        r.headers = {bearer_header(t)};
        return r;
    };
    co_return co_await send_authorized(client, std::move(token), build);
}

boost::asio::awaitable<ApiResult<net::Response>> send_plain(net::Request request) {
    auto answer = co_await net::async_send(std::move(request));
    if (!answer) co_return ApiError::network(answer.error());
    co_return std::move(answer).value();
}

ApiResult<net::Response> check_answer(ApiResult<net::Response> answer) {
    if (!answer) return answer;
    const long status = answer.value().status;
    // Redirects count as failures too: a 304 becomes Server with status 304.
    if (status >= 200 && status <= 299) return answer;
    if (status == 401) return ApiError::unauthorized();
    return ApiError::server(static_cast<std::uint16_t>(status));
}

ApiResult<nlohmann::json> read_json(const net::Response& answer) {
    // Tested before parsing, so that the body's own error becomes the detail rather than a parser
    // message.
    if (!answer.body_error.empty()) return ApiError::parse(answer.body_error);
    auto parsed = util::json::parse_strict(answer.body);
    if (!parsed) return ApiError::parse(parsed.error());
    return std::move(parsed.value().value);
}

ApiResult<nlohmann::json> json_answer(ApiResult<net::Response> answer, bool want_array) {
    auto checked = check_answer(std::move(answer));
    // The error is passed on by itself, as the two ApiResult types differ.
    if (!checked) return checked.error();
    auto value = read_json(checked.value());
    if (!value) return value;
    if (want_array && !value.value().is_array())
        return ApiError::parse(std::string("invalid type: ") + value.value().type_name() + ", expected a sequence");
    return value;
}

}  // namespace auth
