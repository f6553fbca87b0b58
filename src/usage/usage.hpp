// Usage sessions: one per run, reported to the account service every minute while a user is
// signed in (the seconds, tokens, provider and languages since the last accepted report), once
// more at exit, and the sign-in-again notice when the stored credentials were cleared.
#pragma once

#include "auth/async.hpp"
#include "ipc/link_state.hpp"
#include "net/http.hpp"
#include "platform/shell.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace usage {

inline constexpr std::uint64_t REPORT_INTERVAL_SECS = 60;
inline constexpr std::uint64_t FINAL_FLUSH_TIMEOUT_SECS = 3;

struct Timings {
    std::chrono::milliseconds report_interval{REPORT_INTERVAL_SECS * 1000};
    std::chrono::milliseconds final_flush{FINAL_FLUSH_TIMEOUT_SECS * 1000};
    std::chrono::milliseconds http_total{15000};
};

// Where a tracker reads time and the backend's figures: the clocks by default, the figures from
// link_sources or a test.
struct Sources {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<std::uint64_t()> unix_secs;  // default: the system clock
    std::function<ipc::BackendUsage()> snapshot;
    std::function<bool()> audio_recently_sent;
};

// The program's own sources: the clocks and the link's figures (the tracker keeps the link).
Sources link_sources(std::shared_ptr<const ipc::LinkState> link);

struct UsageTracker {
    UsageTracker(shell::Shell& app, Sources sources, Timings timings);

    shell::Shell& app_handle;
    const Sources sources;
    const Timings timings;
    const std::chrono::steady_clock::time_point started_at;
    std::mutex session_mu;  // guards session_id alone
    std::string session_id;
    std::atomic<bool> gateway_bound{false};
    std::atomic<std::uint64_t> reported_secs{0};
    std::atomic<std::uint64_t> reported_tokens_input{0};
    std::atomic<std::uint64_t> reported_tokens_output{0};
    std::atomic<std::uint64_t> seq_counter{0};
    std::atomic<std::uint64_t> seq_key{0};
    std::atomic<bool> seq_key_set{false};
    std::atomic<bool> auth_expired_notified{false};
    // One report round at a time: a final flush waits for a periodic round in flight, so the same
    // window is never sent twice at once under one sequence number.
    auth::AsyncLock round_lock;
};

// The values of one report, in query order ("model" only when the figures name one).
struct UsageReport {
    std::string session_id, seq, provider, duration_seconds, tokens_input, tokens_output;
    std::string cost_usd = "0";
    std::string source_language, target_language;
    std::optional<std::string> model;
};

std::shared_ptr<UsageTracker> start_usage_session(shell::Shell& app, Sources sources, Timings timings = {});
std::string current_session_id(UsageTracker& t);
bool bind_gateway_session(UsageTracker& t, const std::optional<std::string>& id);
std::uint64_t next_report_seq(UsageTracker& t, std::uint64_t key);
// POST {API_BASE_URL}/api/v1/usage/report?{query} with the bearer header and no body.
net::Request build_report_request(const UsageReport& report, std::chrono::milliseconds total_timeout,
                                  const std::string& token);
// application/x-www-form-urlencoded (WHATWG): letters, digits and *-._ stay, a space is "+".
std::string form_encode(std::string_view s);

// One report round.
boost::asio::awaitable<void> report_usage(UsageTracker& t);
// Forever: a round at once, then on a fixed schedule every REPORT_INTERVAL_SECS.
boost::asio::awaitable<void> reporter_task(std::shared_ptr<UsageTracker> t);
// One round, waiting behind a round in flight, abandoned FINAL_FLUSH_TIMEOUT_SECS after it began.
boost::asio::awaitable<void> final_flush(UsageTracker& t);
// final_flush run to its end on the runtime, blocking the calling thread.
void final_flush_blocking(UsageTracker& t);
void notify_auth_expired(UsageTracker& t);

// The command flush_usage: logs the request and, with a tracker, blocks for the final flush.
void flush_usage(const std::shared_ptr<UsageTracker>& tracker);

}  // namespace usage
