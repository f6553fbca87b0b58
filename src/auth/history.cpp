// Deleting one subtitle history entry at the account service under the authorized request rule.
#include "auth/history.hpp"

#include "auth/api.hpp"

namespace auth {

boost::asio::awaitable<util::Status> delete_subtitle_history(std::uint64_t id) {
    auto token = require_token();
    if (!token) co_return util::err(token.error());
    const std::string path = "/api/v1/history/" + std::to_string(id);
    auto sent = co_await send_authorized_no_body("DELETE", path, token.value());
    const auto answer = check_answer(std::move(sent));
    if (!answer) co_return util::err(api_error_to_string(answer.error()));
    co_return util::Status{};
}

}  // namespace auth
