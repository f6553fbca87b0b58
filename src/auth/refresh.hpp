// Renewal of the access token at the hosted authentication service after a 401, one at a time
// for the whole process. A refused or missing refresh token clears the stored credentials.
#pragma once

#include "auth/async.hpp"

#include <boost/asio/awaitable.hpp>

namespace auth {

enum class RefreshOutcome {
    Refreshed,           // the stored access token is fresh (renewed here or by another task)
    Failed,              // not renewed; both stored tokens as they were
    CredentialsCleared,  // no refresh token, or it was refused: the user must sign in again
};

// The process-wide refresh lock, made on first use.
AsyncLock& refresh_lock();

// Every failure is logged under "LICENSE" and told through the outcome. A call abandoned while it
// waits stores nothing and logs none of its lines.
boost::asio::awaitable<RefreshOutcome> refresh_access_token();

}  // namespace auth
