// The user's subtitle history at the account service (the history tool's local store is the models
// module's).
#pragma once

#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>

namespace auth {

// Deletes one entry at the account service (the tool's history stays as it is): "not authenticated"
// without a stored token, else the account error text ("unauthorized", "server error: 404", ...).
// Runs on the runtime under the authorized request rule and its time limits.
boost::asio::awaitable<util::Status> delete_subtitle_history(std::uint64_t id);

}  // namespace auth
