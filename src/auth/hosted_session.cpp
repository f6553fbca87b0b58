// Hosted session reuse or creation.
#include "auth/hosted_session.hpp"

#include "auth/account.hpp"
#include "auth/async.hpp"
#include "auth/gateway_config.hpp"
#include "auth/timings.hpp"
#include "config/log.hpp"
#include "config/store.hpp"
#include "util/json_write.hpp"
#include "util/log_text.hpp"

#include <cctype>

namespace auth {
namespace {

using nlohmann::json;
// Decides from the saved settings whether the stored gateway session can serve again, and obtains
// a new one if not. ensure_hosted_session runs the steps in order: plan_session takes one snapshot
// of the settings as a Plan, create_and_store sends the Plan's request and saves the answer beside
// the same languages and digest, and tell_backend queues the reload. The reload comes last because
// it refers to what the settings file holds by then. The values saved by one call are what the
// next call's reuse check compares.
constexpr std::string_view SESSION_TAG = "LICENSE";

// Calling an empty std::function would throw, so a missing sender becomes an ordinary error that
// tell_backend can log.
util::Status send_command(const CommandSender& send, std::string text) {
    if (!send) return util::err("no command sender installed");
    return send(std::move(text));
}

// Accepts null and non-objects, so lookups can be chained without checks between them. The result
// points into the given object and is valid only while that object lives unchanged.
const json* member(const json* object, const char* key) {
    if (!object || !object->is_object()) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json* object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last in
    // the shifted year.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 makes the truncating division round
    // down for negative years: January of year 0 becomes y = -1, and -400 / 400 gives era -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from 1 March as 0. For 29 February the month index is 11, so (153 *
    // 11 + 2) / 5 = 337, plus 28 gives 365.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 719468 moves day 0 from 0000-03-01 to 1970-01-01. For 1970-01-01 itself, era 4 gives 584388
    // and doe is 135080, which sum to 719468 and so yield 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

ApiResult<SessionInfo> read_created(ApiResult<net::Response> answer) {
    if (!answer) return answer.error();
    // An answer that check_answer let through can still carry a body error; its body is then not
    // read.
    if (!answer.value().body_error.empty()) return ApiError::parse(answer.value().body_error);
    auto info = read_session_info(answer.value().body);
    if (!info) return ApiError::parse(info.error());
    return std::move(info).value();
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(const std::string& t) {
    // Checks the bounds before reading, so callers may ask for digits past the end of the text and
    // simply get false.
    auto digits = [&](std::size_t at, std::size_t n, int& out) {
        if (at + n > t.size()) return false;
        out = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second;
    // The size test must stay ahead of the indexed characters: the fixed part, as in
    // 2024-01-31T12:00:00, is 19 characters long.
    if (!digits(0, 4, year) || t.size() < 19 || t[4] != '-' || !digits(5, 2, month) || t[7] != '-' ||
        !digits(8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !digits(11, 2, hour) ||
        t[13] != ':' || !digits(14, 2, minute) || t[16] != ':' || !digits(17, 2, second))
        return std::nullopt;
    static constexpr int MONTH_DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month range is tested before it indexes the table. February has 29 days there, so the
    // leap clause turns away 29 February in common years. Second 60 is accepted for leap seconds.
    if (month < 1 || month > 12 || day < 1 || day > MONTH_DAYS[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    std::size_t i = 19;
    std::int64_t nanos = 0;
    if (i < t.size() && t[i] == '.') {
        std::size_t start = ++i;
        // Weight of the first fraction digit in nanoseconds: ".25" gives 200000000 + 50000000.
        // After nine digits the scale is 0, so further digits are consumed but add nothing.
        std::int64_t scale = 100000000;
        while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) {
            nanos += (t[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
        ++i;
    } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        int oh, om;
        // The length test guards the direct read of the colon; the digit helper checks its own
        // bounds.
        if (!digits(i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        // The offset is how far local time is ahead of UTC and is subtracted below: 12:00:00+02:00
        // becomes 10:00:00 UTC.
        offset = (oh * 3600 + om * 60) * (t[i] == '-' ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    // Text left over after the zone makes the whole value invalid.
    if (i != t.size()) return std::nullopt;
    const std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                              hour * 3600 + minute * 60 + second - offset;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) +
                                                                        std::chrono::nanoseconds(nanos)));
}

double clamped_threshold(const json* value) {
    double v = DEFAULT_TURN_DETECTION_THRESHOLD;
    // The null that write_hosted_asr_config stores for a non-finite threshold is no number, so it
    // reads back as the default.
    if (value && value->is_number()) v = value->get<double>();
    if (v < MIN_TURN_DETECTION_THRESHOLD) return MIN_TURN_DETECTION_THRESHOLD;
    if (v > MAX_TURN_DETECTION_THRESHOLD) return MAX_TURN_DETECTION_THRESHOLD;
    return v;
}

bool session_languages_match(const json* gateway, const std::string& source, const std::string& target) {
    if (!gateway) return false;
    // A missing or non-string language counts as a mismatch.
    auto s = string_member(gateway, "source_language");
    auto t = string_member(gateway, "target_language");
    return s && t && *s == source && *t == target;
}

bool session_still_fresh(bool force_new_session, bool token_stored,
                         std::optional<std::chrono::system_clock::time_point> expiry,
                         std::chrono::system_clock::time_point now) {
    // A missing or unreadable expiry counts as stale. An expiry exactly 600 s ahead is stale too,
    // while 601 s passes.
    return !force_new_session && token_stored && expiry &&
           *expiry > now + std::chrono::seconds(SESSION_REUSE_MARGIN_SECS);
}

std::string session_create_body(const SessionCreateRequest& r) {
    json body = {
        {"device_fingerprint", {{"os", "windows"}, {"client_version", CLIENT_VERSION}}},
        {"source_language", r.source_language},
        {"target_language", r.target_language},
        {"turn_detection_threshold", r.turn_detection_threshold},
    };
    auto text = util::json::write_compact(body);
    return text ? std::move(text).value() : std::string();
}

net::Request session_create_request(const ApiClient& client, const std::string& body, const std::string& token) {
    net::Request r = client.request("POST", "/api/v1/sessions/create");
    r.headers = {bearer_header(token), {"Content-Type", "application/json"}};
    r.body = body;
    return r;
}

boost::asio::awaitable<ApiResult<SessionInfo>> create_session(const std::string& token, const SessionCreateRequest& request) {
    const ApiClient client = ApiClient::make();
    const std::string body = session_create_body(request);
    // The builder holds only a reference to the body, which stays alive in this coroutine's frame
    // until the awaited send is done.
    const RequestBuilder build = [&body](const ApiClient& c, const std::string& t) {
        return session_create_request(c, body, t);
    };
    auto answer = co_await send_authorized(client, token, build);
    co_return read_created(check_answer(std::move(answer)));
}

namespace {

// What the settings say at the start of a call. (The steps without a wait are plain functions:
// GCC 12 mishandles block-scoped locals of coroutines.)
struct Plan {
    // Sent to the service and, once a session is created, also saved with it as the language and
    // threshold snapshot.
    SessionCreateRequest request;
    std::optional<std::string> account;  // the digest of the token's account, when it can be told
    // When set, nothing is requested or written, and only the reload is sent.
    bool reuse = false;
};

Plan plan_session(const std::string& token, bool force_new_session) {
    const config::Settings settings = config::load_settings();
    // Returns a copy, or an empty object when the section is missing, so the lookups below need no
    // special case.
    auto section = [&](const char* name) {
        auto it = settings.extra.find(name);
        return it == settings.extra.end() ? json::object() : it->second;
    };
    const json asr = section("asr");
    const json translation = section("translation");

    Plan plan;
    std::string& source = plan.request.source_language;
    std::string& target = plan.request.target_language;
    source = "auto";
    // An empty language falls back to "auto" like a missing one. The target below falls back to
    // "zh" only when it is missing or not a string.
    if (auto s = string_member(&asr, "language"); s && !s->empty()) source = *s;
    target = string_member(&translation, "target_language").value_or("zh");

    // Points into the local asr copy, or is null when there is no such object; the helpers below
    // accept null.
    const json* gateway = member(&asr, "tessivane_gateway");
    // The threshold is carried over from the previous gateway object. It takes no part in the
    // reuse decision.
    plan.request.turn_detection_threshold = clamped_threshold(member(gateway, "turn_detection_threshold"));
    const auto stored_expires = string_member(gateway, "expires_at");
    const auto expiry = stored_expires ? parse_rfc3339(*stored_expires) : std::nullopt;
    const auto stored_token = string_member(gateway, "session_token");
    const bool token_stored = stored_token && !stored_token->empty();

    const bool languages_match = session_languages_match(gateway, source, target);
    const bool fresh = session_still_fresh(force_new_session, token_stored, expiry, timings().now());
    // A session belongs to the account that opened it; a session stored without its account
    // (or for a token whose account cannot be told) is never handed to anybody.
    plan.account = account_digest(token);
    // The first test matters because two empty optionals compare equal: without it, an unknown
    // account would match a session stored without a digest.
    const bool same_account = plan.account && string_member(gateway, "account_digest") == plan.account;

    plan.reuse = languages_match && fresh && same_account;
    if (plan.reuse) {
        config::log_info(SESSION_TAG, "reusing live hosted Gateway session " +
                                  util::log_safe(string_member(gateway, "session_id").value_or("unknown")) +
                                  " (expires " + util::log_safe(stored_expires.value_or("?")) +
                                  "), skipping create_session");
    } else if (force_new_session) {
        config::log_info(SESSION_TAG, "new hosted session requested: skipping session reuse, issuing fresh session");
    } else if (token_stored && !languages_match) {
        config::log_info(SESSION_TAG, "language settings changed since session creation (snapshot " +
                                  util::log_safe(string_member(gateway, "source_language").value_or("<none>")) + "->" +
                                  util::log_safe(string_member(gateway, "target_language").value_or("<none>")) +
                                  ", current " + util::log_safe(source) + "->" + util::log_safe(target) +
                                  "): skipping session reuse, issuing fresh session");
    } else if (token_stored && fresh && !plan.account) {
        config::log_info(SESSION_TAG, "the account of this sign-in cannot be told: skipping session reuse, issuing fresh session");
    } else if (token_stored && fresh) {
        // Reached with matching languages and a known account, so the stored digest differs or is
        // absent. A missing token, or an expired session whose languages still match, gets no log
        // line at all.
        config::log_info(SESSION_TAG, "stored session belongs to another account: skipping session reuse, issuing fresh session");
    }
    return plan;
}

util::Status store_created(const ApiResult<SessionInfo>& created, const Plan& plan) {
    if (!created) return util::err(api_error_to_string(created.error()));
    const SessionInfo& info = created.value();
    const SessionCreateRequest& r = plan.request;
    // A failed save is returned as the call's error, and ensure_hosted_session then skips the
    // reload.
    if (auto saved =
            write_hosted_asr_config(info, r.source_language, r.target_language, r.turn_detection_threshold, plan.account);
        !saved)
        return saved;
    config::log_info(SESSION_TAG, "hosted Gateway session applied: provider=" + util::log_safe(info.provider) +
                              " session_id=" + util::log_safe(info.session_id) +
                              " expires_in=" + std::to_string(info.expires_in) + "s");
    return {};
}

void tell_backend(const CommandSender& send) {
    // A command that cannot be queued is only logged: the settings already hold the session, so
    // the call still succeeds.
    if (auto sent = send_command(send, R"({"type":"reload_config"})"); !sent)
        config::log_info(SESSION_TAG, "hosted Gateway session saved; IPC not ready yet (" + sent.error() +
                                  "), will auto-reload on connect");
}

boost::asio::awaitable<util::Status> create_and_store(const std::string& token, const Plan& plan) {
    auto created = co_await create_session(token, plan.request);
    // Abandoned by a time limit while the answer came in: write nothing.
    if (co_await cancelled()) co_return util::err("cancelled");
    co_return store_created(created, plan);
}

}  // namespace

// The token is taken by value so that this frame owns it; the coroutines awaited below receive it
// and the plan by reference.
boost::asio::awaitable<util::Status> ensure_hosted_session(std::string token, bool force_new_session,
                                                           CommandSender send) {
    const Plan plan = plan_session(token, force_new_session);
    // A default Status means success, so a reused session passes the check below and still leads
    // to a reload.
    util::Status stored;
    if (!plan.reuse) stored = co_await create_and_store(token, plan);
    if (!stored) co_return stored;
    tell_backend(send);
    co_return util::Status{};
}

}  // namespace auth
