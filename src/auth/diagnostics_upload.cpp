// The diagnostics report upload, one authorized request.
#include "auth/diagnostics_upload.hpp"

#include "util/json_write.hpp"

namespace auth {

// Wraps the report text in a one-key JSON object and hands send_authorized a builder instead of a
// finished request, so the bearer header is made from the token that call passes in.
boost::asio::awaitable<ApiResult<nlohmann::json>> upload_diagnostics_report(std::string token, std::string text) {
    auto body = util::json::write_compact(nlohmann::json{{"report", std::move(text)}});
    // A text that cannot be serialized ends the call here, before a client exists.
    if (!body) co_return ApiError::parse("serialize report: " + body.error());
    const ApiClient client = ApiClient::make();
    const RequestBuilder build = [&body](const ApiClient& c, const std::string& t) {
        net::Request r = c.request("POST", "/api/v1/diagnostics/report");
        r.headers = {bearer_header(t), {"Content-Type", "application/json"}};
        r.body = body.value();
        return r;
    };
    auto answer = co_await send_authorized(client, std::move(token), build);
    co_return json_answer(std::move(answer), false);
}

}  // namespace auth
