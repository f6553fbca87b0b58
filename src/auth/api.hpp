// The account service client: its base address and per-request time limit, the stored-token
// look-up, the authorized request rule (bearer token; one renewal and one repetition on 401), the
// answer check, and ApiError, whose texts are what the page is shown.
#pragma once

#include "net/http.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace auth {

struct ApiError {
    enum class Kind { Network, Unauthorized, Server, Parse };
    Kind kind;
    std::string detail;       // Network, Parse: the description of the failure
    std::uint16_t status = 0;  // Server: the answer's status

    static ApiError network(std::string d) { return {Kind::Network, std::move(d), 0}; }
    static ApiError unauthorized() { return {Kind::Unauthorized, {}, 0}; }
    static ApiError server(std::uint16_t s) { return {Kind::Server, {}, s}; }
    static ApiError parse(std::string d) { return {Kind::Parse, std::move(d), 0}; }
};

// "network error: {}", "unauthorized", "server error: {}", "parse error: {}".
std::string api_error_to_string(const ApiError& e);

// A value or an ApiError.
template <typename T>
class ApiResult {
public:
    ApiResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    ApiResult(ApiError e) : v_(std::in_place_index<1>, std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const T& value() const& { return std::get<0>(v_); }
    const ApiError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, ApiError> v_;
};

// Made for one operation: the base address and the request time limit. It holds no token and
// keeps no connection.
struct ApiClient {
    std::string base_url;
    std::chrono::milliseconds total_timeout;

    // The build's API_BASE_URL and the 15 s limit.
    static ApiClient make();
    // A request of that method for the base address followed by `path`, with the time limit and
    // no header.
    net::Request request(std::string method, std::string_view path) const;
    net::Request get(std::string_view path) const { return request("GET", path); }
};

// The stored access token, or "not authenticated".
util::Result<std::string> require_token();

// Given the client and an access token, the complete request; it puts the bearer header itself
// (bearer_header below).
using RequestBuilder = std::function<net::Request(const ApiClient&, const std::string& token)>;
std::pair<std::string, std::string> bearer_header(const std::string& token);

// The authorized request rule: sends; on exactly 401 logs "API request returned 401, attempting
// token refresh", renews once and, when renewed to a non-empty token, sends once more. The final
// answer (any status) or ApiError::Network. A request for another host than the client's base
// address is not sent, so the token never leaves for anywhere else.
boost::asio::awaitable<ApiResult<net::Response>> send_authorized(const ApiClient& client, std::string token,
                                                                  RequestBuilder build);

// The rule for a request without a body: `method` on the base address of ApiClient::make()
// followed by `path`, with the bearer header of each token it is sent with.
boost::asio::awaitable<ApiResult<net::Response>> send_authorized_no_body(std::string method, std::string path,
                                                                          std::string token);

// Sends once without a token (no renewal).
boost::asio::awaitable<ApiResult<net::Response>> send_plain(net::Request request);

// The answer check: 2xx gives the answer, 401 Unauthorized, any other status Server.
ApiResult<net::Response> check_answer(ApiResult<net::Response> answer);
// A checked 2xx answer's whole body as one JSON value (white space only after it), else Parse.
ApiResult<nlohmann::json> read_json(const net::Response& answer);
// check_answer, then read_json; `want_array` refuses any other value than an array.
ApiResult<nlohmann::json> json_answer(ApiResult<net::Response> answer, bool want_array);

}  // namespace auth
