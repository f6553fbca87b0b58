// One report round, the periodic reporter and the final flush.
#include "auth/refresh.hpp"
#include "config/log.hpp"
#include "config/store.hpp"
#include "config/tokens.hpp"
#include "net/endpoints.hpp"
#include "usage/usage.hpp"
#include "util/log_text.hpp"

#include <boost/asio/steady_timer.hpp>

namespace usage {
namespace {

// Reports time and tokens used since the last accepted report. A round runs under round_lock:
// prepare takes a window from the tracker's marks, the request goes out, and finish moves the
// marks only when the answer is a success. A failed window therefore stays open and grows into the
// next round. The periodic task and the final flush both go through report_usage, so they share
// the marks and never overlap.
constexpr std::string_view TAG = "USAGE";

// A missing section, a section that is not an object, and a value that is not a string all give
// the fallback; an empty string is returned as it is.
std::string settings_text(const config::Settings& s, const char* section, const char* key, const char* fallback) {
    auto it = s.extra.find(section);
    if (it == s.extra.end() || !it->second.is_object()) return fallback;
    auto v = it->second.find(key);
    if (v == it->second.end() || !v->is_string()) return fallback;
    return v->get<std::string>();
}

// Whole seconds since the start, rounded down. Windows are differences of these totals, so
// fractions are not lost: rounds at 59.9 s and 120.1 s give 59 and then 61 seconds.
std::uint64_t elapsed_secs(UsageTracker& t) {
    auto d = t.sources.now() - t.started_at;
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

// What prepare measured, kept across the request so that finish moves the marks to exactly the
// values that were reported.
struct Round {
    std::string token;
    UsageReport report;
    std::uint64_t now_secs = 0;
    ipc::BackendUsage figures;
};

// Steps up to the request; nothing when the round ends without one. (Kept out of the coroutine:
// GCC 12 mishandles block-scoped locals of coroutines.)
std::optional<Round> prepare(UsageTracker& t) {
    const config::Settings settings = config::load_settings();
    Round r;
    r.token = config::load_auth_token();
    // Without a token the marks stay where they are, so the window is still open at the next
    // round.
    if (r.token.empty()) return std::nullopt;

    // Binding comes before current_session_id is read below, so a gateway id that has just become
    // known is already used in this report.
    bind_gateway_session(t, t.sources.snapshot().session_id);
    r.now_secs = elapsed_secs(t);
    const std::uint64_t from_secs = t.reported_secs.load();
    if (r.now_secs <= from_secs) return std::nullopt;

    r.figures = t.sources.snapshot();
    const std::uint64_t marked_in = t.reported_tokens_input.load(), marked_out = t.reported_tokens_output.load();
    const bool used = r.figures.tokens_input > marked_in || r.figures.tokens_output > marked_out;
    // An idle window is closed unreported: only the time mark moves, and the next report does not
    // charge these seconds. Recent audio alone is enough for a report, with both token counts at
    // 0.
    if (!used && !t.sources.audio_recently_sent()) {
        t.reported_secs.store(r.now_secs);
        return std::nullopt;
    }
    UsageReport& report = r.report;
    report.provider = r.figures.provider;
    report.source_language = settings_text(settings, "asr", "language", "en-US");
    report.target_language = settings_text(settings, "translation", "target_language", "zh");
    report.duration_seconds = std::to_string(r.now_secs - from_secs);
    // The figures are unsigned and may be below the mark. With a mark of 500 and a figure of 20
    // the report says 0, where a plain subtraction would wrap to a huge number.
    report.tokens_input = std::to_string(r.figures.tokens_input > marked_in ? r.figures.tokens_input - marked_in : 0);
    report.tokens_output = std::to_string(r.figures.tokens_output > marked_out ? r.figures.tokens_output - marked_out : 0);
    // The window's start is the key, so a window that is sent again after a failure keeps its
    // number.
    report.seq = std::to_string(next_report_seq(t, from_secs));
    report.session_id = current_session_id(t);
    report.model = r.figures.model;
    return r;
}

// Both failure paths leave the marks alone. On success they take the figures from before the
// request, so tokens counted while it was in flight fall into the next window.
void finish(UsageTracker& t, const Round& r, const util::Result<net::Response>& answer) {
    if (!answer) {
        config::log_info(TAG, "report error: " + answer.error());
        return;
    }
    if (answer->success()) {
        t.reported_secs.store(r.now_secs);
        t.reported_tokens_input.store(r.figures.tokens_input);
        t.reported_tokens_output.store(r.figures.tokens_output);
        config::log_info(TAG, "reported " + r.report.duration_seconds + "s input=" + r.report.tokens_input +
                                  " output=" + r.report.tokens_output);
        // An accepted report shows that the sign-in works, so a later expiry may be announced
        // again.
        t.auth_expired_notified.store(false);
        return;
    }
    config::log_info(TAG, "report failed: " + net::status_text(answer->status) + " " + util::log_safe(answer->body));
}

// A 401 leads to one token refresh and at most one resend of the same report, under the same
// sequence number. If the refresh neither renews nor clears the credentials, the first answer goes
// to finish and is logged as a failure.
boost::asio::awaitable<void> round(UsageTracker& t) {
    const std::optional<Round> r = prepare(t);
    if (!r) co_return;
    auto answer = co_await net::async_send(build_report_request(r->report, t.timings.http_total, r->token));
    // Checked after each wait, so an abandoned round neither sends again nor moves the marks.
    if (co_await auth::cancelled()) co_return;
    auth::RefreshOutcome outcome = auth::RefreshOutcome::Failed;
    if (answer && answer->status == 401) outcome = co_await auth::refresh_access_token();
    if (co_await auth::cancelled()) co_return;
    if (answer && answer->status == 401 && outcome == auth::RefreshOutcome::CredentialsCleared) {
        notify_auth_expired(t);
        co_return;
    }
    std::string renewed;
    if (answer && answer->status == 401 && outcome == auth::RefreshOutcome::Refreshed) renewed = config::load_auth_token();
    if (!renewed.empty()) answer = co_await net::async_send(build_report_request(r->report, t.timings.http_total, renewed));
    if (co_await auth::cancelled()) co_return;
    finish(t, *r, answer);
}

}  // namespace

std::string form_encode(std::string_view s) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters: a byte above 127 held in a signed char would give a negative
    // index into HEX. A slash, 0x2F, becomes "%2F" from the digits 2 and 15.
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

net::Request build_report_request(const UsageReport& r, std::chrono::milliseconds total_timeout,
                                  const std::string& token) {
    std::string query;
    auto add = [&query](const char* key, const std::string& value) {
        if (!query.empty()) query += '&';
        query += key;
        query += '=';
        query += form_encode(value);
    };
    add("session_id", r.session_id);
    add("seq", r.seq);
    add("provider", r.provider);
    add("duration_seconds", r.duration_seconds);
    add("tokens_input", r.tokens_input);
    add("tokens_output", r.tokens_output);
    add("cost_usd", r.cost_usd);
    add("source_language", r.source_language);
    add("target_language", r.target_language);
    if (r.model) add("model", *r.model);

    net::Request req;
    req.method = "POST";
    req.url = net::endpoints().api_base_url + "/api/v1/usage/report?" + query;
    req.headers = {{"Authorization", "Bearer " + token}};
    req.total_timeout = total_timeout;
    // finish logs the body of a refused report, so it is wanted for failures too.
    req.body_only_on_success = false;
    req.max_body = 64 * 1024;
    return req;
}

boost::asio::awaitable<void> report_usage(UsageTracker& t) {
    auto guard = co_await t.round_lock.lock();
    co_await round(t);
}

// The shared pointer keeps the tracker alive for as long as the task exists.
boost::asio::awaitable<void> reporter_task(std::shared_ptr<UsageTracker> t) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(boost::asio::use_awaitable);
        // A round that throws is logged and the schedule goes on; an error from the timer wait is
        // outside this block and ends the task.
        try {
            co_await report_usage(*t);
        } catch (const std::exception& e) {
            config::log_error(TAG, std::string("report round failed: ") + e.what());
        }
        // Counted from the planned time, not from the round's end, so the schedule does not drift.
        // With a 60 s interval, a first round that ends at 75 s is followed at once by the one due
        // at 60, then by the one at 120.
        next += t->timings.report_interval;
    }
}

// The limit covers the wait for round_lock as well as the request, and the outcome is dropped.
boost::asio::awaitable<void> final_flush(UsageTracker& t) {
    (void)co_await auth::within(t.timings.final_flush, report_usage(t));
}

void final_flush_blocking(UsageTracker& t) {
    // A failing flush must not stop the caller, which is about to exit or install, so the
    // exception ends here.
    try {
        auth::block_on(final_flush(t));
    } catch (const std::exception&) {
    }
}

void flush_usage(const std::shared_ptr<UsageTracker>& tracker) {
    config::log_info(TAG, "explicit usage flush requested (pre-install / pre-relaunch)");
    if (tracker) final_flush_blocking(*tracker);
}

}  // namespace usage
