// The usage session: its id (local until the backend names the gateway's), sequence numbers, the
// sign-in-again notice and the diagnostics record.
#include "config/log.hpp"
#include "usage/usage.hpp"
#include "util/log_text.hpp"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <cstdio>

namespace usage {
namespace {

// Gives each run a session id and numbers its reports. start_usage_session builds the tracker with
// the gateway's id if the snapshot has one, else with a local id, which bind_gateway_session may
// later replace once. Report rounds then read the id and draw sequence numbers from the same
// tracker.
constexpr std::string_view SESSION_TAG = "USAGE";
constexpr std::string_view LOCAL_PREFIX = "desktop-";

// An id with the local prefix does not count as the gateway's. One shorter than the prefix
// compares unequal and is accepted.
bool is_gateway_id(const std::optional<std::string>& id) {
    return id && !id->empty() && id->compare(0, LOCAL_PREFIX.size(), LOCAL_PREFIX) != 0;
}

// The result is the prefix, 16 hex digits, a dash and the Unix seconds.
std::string local_id(std::uint64_t unix_secs) {
    unsigned char bytes[8] = {};
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // Without the secure source the id still has to be unique enough to group one run.
        std::uint64_t fallback = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(fallback >> (8 * i));
    }
    std::string id(LOCAL_PREFIX);
    // Two digits and the terminating zero that snprintf writes.
    char hex[3];
    for (unsigned char b : bytes) {
        std::snprintf(hex, sizeof hex, "%02x", b);
        id += hex;
    }
    return id + "-" + std::to_string(unix_secs);
}

}  // namespace

// Both functions hold the shared pointer, so the link lives as long as any copy of them. unix_secs
// stays empty here and is filled in by start_usage_session.
Sources link_sources(std::shared_ptr<const ipc::LinkState> link) {
    Sources s;
    s.snapshot = [link] { return ipc::backend_usage_snapshot(*link); };
    s.audio_recently_sent = [link] { return ipc::audio_recently_sent(*link); };
    return s;
}

// started_at reads the clock through the sources member, which must therefore stay declared before
// it. The shell is held by reference and has to outlive the tracker.
UsageTracker::UsageTracker(shell::Shell& app, Sources s, Timings t)
    : app_handle(app), sources(std::move(s)), timings(t), started_at(sources.now()) {}

std::shared_ptr<UsageTracker> start_usage_session(shell::Shell& app, Sources sources, Timings timings) {
    // Filled in before the sources move into the tracker, where they are const.
    if (!sources.unix_secs)
        sources.unix_secs = [] {
            // A system clock set before 1970 gives a negative count, which would wrap to a huge
            // number when made unsigned.
            auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
            return static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.count()));
        };
    const ipc::BackendUsage figures = sources.snapshot();
    std::string id;
    bool bound = false;
    if (is_gateway_id(figures.session_id)) {
        id = *figures.session_id;
        bound = true;
    } else {
        id = local_id(sources.unix_secs());
        config::log_info(SESSION_TAG, "no gateway session id yet, using local usage session: " + id);
    }
    config::log_info(SESSION_TAG, "new usage session: " + util::log_safe(id));
    auto tracker = std::make_shared<UsageTracker>(app, std::move(sources), timings);
    tracker->session_id = std::move(id);
    tracker->gateway_bound.store(bound);
    return tracker;
}

std::string current_session_id(UsageTracker& t) {
    std::lock_guard lock(t.session_mu);
    return t.session_id;
}

// Returns true only for the call that binds; once bound, a different id is ignored.
bool bind_gateway_session(UsageTracker& t, const std::optional<std::string>& id) {
    if (t.gateway_bound.load() || !is_gateway_id(id)) return false;
    {
        std::lock_guard lock(t.session_mu);
        // Checked again under the lock, since another caller may have bound between the first
        // check and here.
        if (t.gateway_bound.load()) return false;
        t.session_id = *id;
        t.gateway_bound.store(true);
    }
    config::log_info(SESSION_TAG, "bound gateway session id: " + util::log_safe(*id));
    return true;
}

// One number per key: keys 0, 0, 60 give 1, 1, 2. The steps are separate atomics, so calls must
// not overlap; report rounds ensure this with round_lock.
std::uint64_t next_report_seq(UsageTracker& t, std::uint64_t key) {
    // Key 0 is a real key, the first window's. Without this flag it would match the initial
    // seq_key and return number 0.
    const bool was_set = t.seq_key_set.exchange(true);
    if (was_set && t.seq_key.load() == key) return t.seq_counter.load();
    t.seq_key.store(key);
    return t.seq_counter.fetch_add(1) + 1;
}

void notify_auth_expired(UsageTracker& t) {
    // The flag is set before the event goes out, so a failed emit is not repeated until an
    // accepted report clears it.
    if (t.auth_expired_notified.exchange(true)) return;
    config::log_error(SESSION_TAG, "auth token expired and refresh failed; user must log in again");
    try {
        t.app_handle.emit("usage-error", nlohmann::json{{"kind", "auth_expired"}});
    } catch (const std::exception& e) {
        config::log_error(SESSION_TAG, std::string("failed to emit usage-error: ") + e.what());
    }
}

}  // namespace usage
