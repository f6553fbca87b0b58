// The paths that start a hosted session: the preflight before the backend starts, the start-up
// task once it runs, and the minting that the session heal asks for.
#pragma once

#include "auth/hosted_session.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace auth {

struct PreflightOutcome {
    bool timed_out = false;
    util::Status result;  // when not timed out
};

// Each tells the backend through `send`, the link's command sender.

// ensure_hosted_session, forced, under the preflight limit (10 s).
boost::asio::awaitable<PreflightOutcome> preflight_hosted_session(std::string token, CommandSender send);
// For the entry point: runs the preflight to its end on the runtime, blocking the calling thread,
// and logs its outcome under "LICENSE".
void run_preflight(std::string token, CommandSender send);

// ensure_hosted_session, not forced; a failure is logged as "failed to apply hosted ASR config: {}".
boost::asio::awaitable<void> hosted_session_startup_task(std::string token, CommandSender send);

// What the session heal runs with the stored token: ensure_hosted_session, forced.
boost::asio::awaitable<util::Status> mint_fresh_session(std::string token, CommandSender send);

}  // namespace auth
