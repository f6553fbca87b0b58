// Deleting one subtitle history entry at the account service under the authorized request rule.
#include "models/history.hpp"

#include "auth/api.hpp"

namespace models {

boost::asio::awaitable<util::Status> delete_subtitle_history(std::uint64_t id) {
    auto token = auth::require_token();
    if (!token) co_return util::err(token.error());
    const std::string path = "/api/v1/history/" + std::to_string(id);
    auto sent = co_await auth::send_authorized_no_body("DELETE", path, token.value());
    const auto answer = auth::check_answer(std::move(sent));
    if (!answer) co_return util::err(auth::api_error_to_string(answer.error()));
    co_return util::Status{};
}

}  // namespace models
