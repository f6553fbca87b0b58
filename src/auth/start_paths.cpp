// Preflight, start-up task and the heal's minting.
#include "auth/start_paths.hpp"

#include "auth/async.hpp"
#include "auth/hosted_session.hpp"
#include "auth/timings.hpp"
#include "config/log.hpp"

namespace auth {

boost::asio::awaitable<PreflightOutcome> preflight_hosted_session(std::string token, CommandSender send) {
    // Each session step is made before it is awaited: no temporary of the call lives across the
    // suspension.
    auto ensure = ensure_hosted_session(std::move(token), true, std::move(send));
    // An empty value means that the limit passed first; otherwise it holds the status with which
    // the session step ended.
    auto r = co_await within(timings().preflight, std::move(ensure));
    if (!r) co_return PreflightOutcome{true, {}};
    co_return PreflightOutcome{false, std::move(*r)};
}

// An exception from the run becomes a failed result with timed_out still false, so it is logged
// like any other failure and does not reach the caller.
void run_preflight(std::string token, CommandSender send) {
    PreflightOutcome outcome;
    try {
        outcome = block_on(preflight_hosted_session(std::move(token), std::move(send)));
    } catch (const std::exception& e) {
        outcome.result = util::err(e.what());
    }
    // The timeout must be tested first: it leaves `result` at its default, which reads as success
    // and would be logged as an applied config.
    if (outcome.timed_out)
        config::log_info("LICENSE", "preflight: timed out; starting the backend with the stored settings");
    else if (outcome.result)
        config::log_info("LICENSE", "preflight: hosted ASR config applied before backend start");
    else
        config::log_info("LICENSE", "preflight: failed to apply hosted ASR config: " + outcome.result.error());
}

// Nothing is returned, so the log line is the only trace of a failure; success is not logged here.
boost::asio::awaitable<void> hosted_session_startup_task(std::string token, CommandSender send) {
    auto ensure = ensure_hosted_session(std::move(token), false, std::move(send));
    auto r = co_await std::move(ensure);
    if (!r) config::log_info("LICENSE", "failed to apply hosted ASR config: " + r.error());
}

// Unlike the start-up task, this logs nothing and hands the status to its caller.
boost::asio::awaitable<util::Status> mint_fresh_session(std::string token, CommandSender send) {
    auto ensure = ensure_hosted_session(std::move(token), true, std::move(send));
    co_return co_await std::move(ensure);
}

}  // namespace auth
