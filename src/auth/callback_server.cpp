// The loopback callback server: one connection at a time, one request per connection, bounded in
// size and reading time so that no other page or program can hold it or make it fail the
// sign-in. Every logged value that came in is escaped and cut.
#include "auth/async.hpp"
#include "auth/oauth.hpp"
#include "config/log.hpp"
#include "util/log_text.hpp"
#include "util/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cctype>

namespace auth::oauth {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr std::string_view TAG = "OAUTH";
constexpr std::string_view HTML = "text/html; charset=utf-8";
constexpr std::string_view PLAIN = "text/plain";

void log(const std::string& message) { config::log_info(TAG, message); }

struct Request {
    std::string method, target, path, body;
    std::optional<std::size_t> content_length;
    std::optional<std::string> origin;
};

// What reading a request came to.
enum class Read { Ok, PeerClosed, EndRun, HeadTooLarge, BodyTooLarge, Malformed };

struct Answer {
    std::uint16_t status;
    std::string_view type;
    std::string body;
    bool end_run;
};

// Bytes read ahead of the parser; at most 8192 are asked for at a time.
class Reader {
public:
    Reader(tcp::socket& s, std::size_t max_head) : socket_(s), head_left_(max_head) {}

    // The next line with its line feed, or what is left before the end of the stream. `closed` is
    // set when nothing at all was left.
    asio::awaitable<Read> line(std::string& out, bool& closed) {
        closed = false;
        for (;;) {
            auto lf = pending_.find('\n');
            if (lf != std::string::npos) {
                if (lf + 1 > head_left_) co_return Read::HeadTooLarge;
                head_left_ -= lf + 1;
                out = pending_.substr(0, lf + 1);
                pending_.erase(0, lf + 1);
                co_return Read::Ok;
            }
            if (pending_.size() > head_left_) co_return Read::HeadTooLarge;
            auto [ec, n] = co_await more();
            if (ec == asio::error::eof) {
                closed = pending_.empty();
                out = std::move(pending_);
                pending_.clear();
                co_return Read::Ok;
            }
            if (ec) co_return Read::EndRun;
            (void)n;
        }
    }

    // Exactly n bytes; false when the stream ends first or reading fails.
    asio::awaitable<bool> exactly(std::size_t n, std::string& out) {
        while (pending_.size() < n) {
            auto [ec, got] = co_await more();
            (void)got;
            if (ec) co_return false;
        }
        out = pending_.substr(0, n);
        pending_.erase(0, n);
        co_return true;
    }

private:
    // Once the peer has ended its side, no read is started again: a second one would wait for
    // the time limit instead of seeing the end (a request line without its line feed).
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> more() {
        if (ended_) co_return std::make_tuple(boost::system::error_code(asio::error::eof), std::size_t{0});
        char buf[8192];
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        pending_.append(buf, n);
        ended_ = ec == asio::error::eof;
        co_return std::make_tuple(ec, n);
    }

    tcp::socket& socket_;
    std::size_t head_left_;
    std::string pending_;
    bool ended_ = false;
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

std::optional<std::size_t> content_length(std::string_view rest) {
    std::string v = trim(rest);
    std::string_view digits = v;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    std::size_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        std::size_t bad = util::utf8_error_offset(s);
        if (bad == std::string_view::npos) {
            out += s;
            break;
        }
        out += s.substr(0, bad);
        out += "\xEF\xBF\xBD";
        s.remove_prefix(bad + 1);
    }
    return out;
}

std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        std::size_t start = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i > start) out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

asio::awaitable<Read> read_request(tcp::socket& socket, const ServerLimits& limits, Request& req) {
    Reader reader(socket, limits.max_head);
    std::string line;
    bool closed = false;
    Read r = co_await reader.line(line, closed);
    if (r != Read::Ok) co_return r;
    if (closed) co_return Read::PeerClosed;
    if (!util::is_valid_utf8(line)) co_return Read::EndRun;
    auto parts = words(line);
    if (parts.size() < 2) co_return Read::Malformed;
    req.method = parts[0];
    req.target = parts[1];
    req.path = req.target.substr(0, req.target.find('?'));
    log("callback request: " + util::log_safe(req.method) + " " + util::log_safe(req.path));

    std::string lowered, raw;
    for (;;) {
        r = co_await reader.line(line, closed);
        if (r != Read::Ok) co_return r;
        if (!util::is_valid_utf8(line)) co_return Read::EndRun;
        if (line.empty() || line == "\n" || line == "\r\n") break;
        lowered = lower(line);
        if (lowered.rfind("content-length:", 0) == 0)
            req.content_length = content_length(std::string_view(lowered).substr(15));
        else if (lowered.rfind("origin:", 0) == 0)
            req.origin = trim(std::string_view(line).substr(7));
    }
    if (req.content_length && *req.content_length > limits.max_body) co_return Read::BodyTooLarge;
    if (req.content_length && co_await reader.exactly(*req.content_length, raw)) req.body = lossy_utf8(raw);
    co_return Read::Ok;
}

std::optional<std::string> get(const ParamMap& m, const char* key) {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

std::string error_detail(const ParamMap& m) {
    if (auto d = get(m, "error_description")) return *d;
    return get(m, "error").value_or("");
}

Answer failure(LoginResultSlot& slot, const std::string& detail) {
    const std::string message = "desktop auth returned error: " + detail;
    log("desktop auth returned error: " + util::log_safe(detail));
    slot.store(message);
    return {400, HTML, error_page(detail), true};
}

// Neither value is logged or echoed.
bool state_matches(const ParamMap& m, const std::string& expected_state) {
    const std::string received = get(m, "state").value_or("");
    const bool match = received == expected_state;
    log("callback state check: expected_len=" + std::to_string(expected_state.size()) +
        " received_len=" + std::to_string(received.size()) + " match=" + (match ? "true" : "false"));
    return match;
}

// Another page cannot end the sign-in, neither with a result nor with an error: the run goes on.
Answer wrong_state() {
    log("invalid state parameter");
    return {400, HTML, error_page("invalid state parameter"), false};
}

Answer exchange(const Request& req, const std::string& expected_state, LoginResultSlot& slot) {
    const ParamMap form = parse_form(req.body);
    log("token exchange params: error=" + util::log_safe(debug_text(get(form, "error"))) +
        ", access_token_present=" + (form.count("access_token") ? "true" : "false") +
        ", refresh_token_present=" + (form.count("refresh_token") ? "true" : "false") +
        ", state_present=" + (form.count("state") ? "true" : "false"));
    if (!state_matches(form, expected_state)) return wrong_state();
    if (form.count("error")) return failure(slot, error_detail(form));
    const std::string access = get(form, "access_token").value_or("");
    if (access.empty()) {
        log("no access token received");
        slot.store(std::string("no access token received"));
        return {400, HTML, error_page("no access token received"), true};
    }
    LoginResult result{access, get(form, "email"), std::nullopt};
    if (auto rt = get(form, "refresh_token"); rt && !rt->empty()) result.refresh_token = *rt;
    log("access token received: email=" + util::log_safe(debug_text(result.email)) +
        " token_len=" + std::to_string(access.size()) +
        " refresh_token_present=" + (result.refresh_token ? "true" : "false"));
    slot.store(std::move(result));
    return {200, HTML, success_page(), true};
}

bool own_origin(const std::string& origin, std::uint16_t port) {
    const std::string p = std::to_string(port);
    return origin == "http://localhost:" + p || origin == "http://127.0.0.1:" + p;
}

Answer route(const Request& req, const std::string& expected_state, LoginResultSlot& slot, std::uint16_t port) {
    if (req.method == "GET" && req.target.rfind("/callback", 0) == 0) {
        const ParamMap query = parse_query(req.target);
        if (query.count("error")) {
            if (!state_matches(query, expected_state)) return wrong_state();
            return failure(slot, error_detail(query));
        }
        return {200, HTML, exchange_page(), false};
    }
    if (req.method == "POST" && req.target.rfind("/exchange", 0) == 0) {
        if (req.origin && !own_origin(*req.origin, port)) {
            log("callback refused a post from another origin: " + util::log_safe(*req.origin));
            return {403, PLAIN, "Forbidden", false};
        }
        return exchange(req, expected_state, slot);
    }
    return {404, PLAIN, "Not found", false};
}

asio::awaitable<void> write_answer(tcp::socket& socket, const Answer& a) {
    const std::string text = http_response(a.status, a.type, a.body);
    (void)co_await asio::async_write(socket, asio::buffer(text), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

bool LoginResultSlot::store(Content outcome) {
    std::lock_guard lock(mu_);
    if (!std::holds_alternative<std::monostate>(content_)) return false;
    content_ = std::move(outcome);
    return true;
}

LoginResultSlot::Content LoginResultSlot::copy() const {
    std::lock_guard lock(mu_);
    return content_;
}

CancelHandle::CancelHandle(asio::strand<asio::io_context::executor_type> strand)
    : timer_(strand, asio::steady_timer::time_point::max()) {}

void CancelHandle::fire() {
    fired_.store(true);
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> CancelHandle::wait() {
    if (fired_.load()) co_return;
    (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<bool> serve_connection(tcp::socket& socket, const std::string& expected_state, LoginResultSlot& slot,
                                       const ServerLimits& limits, std::uint16_t port) {
    Request req;
    auto read = co_await within(limits.read, read_request(socket, limits, req));
    if (!read) {
        log("callback connection sent no complete request in time; closing it");
        co_return false;
    }
    Answer answer;
    switch (*read) {
        case Read::PeerClosed: co_return false;
        case Read::EndRun: co_return true;
        case Read::Malformed:
            log("callback received malformed request line");
            answer = {400, PLAIN, "Bad request", false};
            break;
        case Read::HeadTooLarge:
            log("callback request head too large; refused");
            answer = {400, PLAIN, "Bad request", false};
            break;
        case Read::BodyTooLarge:
            log("callback request body too large; refused");
            answer = {413, PLAIN, "Payload too large", false};
            break;
        case Read::Ok: answer = route(req, expected_state, slot, port); break;
    }
    (void)co_await within(limits.read, write_answer(socket, answer));
    co_return answer.end_run;
}

namespace {

// The index of a listener with a connection waiting; nothing when waiting failed. Waiting for
// readiness instead of accepting on each listener means that the listeners not chosen lose no
// connection: theirs stay queued for the next round.
asio::awaitable<std::optional<std::size_t>> ready_listener(Listeners& listeners) {
    using Wait = decltype(listeners.front().async_wait(tcp::acceptor::wait_read, asio::deferred));
    std::vector<Wait> waits;
    for (auto& l : listeners) waits.push_back(l.async_wait(tcp::acceptor::wait_read, asio::deferred));
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(waits))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const std::size_t first = order.front();
    if (errors[first]) co_return std::nullopt;
    co_return first;
}

// One connection from the listeners, waiting until the deadline; nothing at the deadline, a
// failure when accepting failed.
asio::awaitable<std::optional<util::Result<tcp::socket>>> accept_next(Listeners& listeners,
                                                                      std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto ready = co_await within(deadline - std::chrono::steady_clock::now(), ready_listener(listeners));
        if (!ready) co_return std::nullopt;
        if (!*ready) co_return util::Result<tcp::socket>(util::err("waiting for a connection failed"));
        boost::system::error_code ec;
        tcp::socket socket = listeners[**ready].accept(ec);
        // The peer may have given up between the readiness and the accept.
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) co_return util::Result<tcp::socket>(util::err(ec.message()));
        co_return util::Result<tcp::socket>(std::move(socket));
    }
}

}  // namespace

// Waits for one connection (until the deadline) and serves it; true when the run goes on.
asio::awaitable<bool> serve_next(Listeners& listeners, const std::string& expected_state, LoginResultSlot& slot,
                                 const ServerLimits& limits, std::chrono::steady_clock::time_point deadline,
                                 std::uint16_t port) {
    auto accepted = co_await accept_next(listeners, deadline);
    if (!accepted) {
        log("callback server timed out, shutting down and releasing port");
        co_return false;
    }
    if (!*accepted) co_return false;
    tcp::socket& socket = accepted->value();
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    log("callback connection from " +
        (ec ? std::string("unknown") : peer.address().to_string() + ":" + std::to_string(peer.port())));
    const bool end = co_await serve_connection(socket, expected_state, slot, limits, port);
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
    co_return !end;
}

asio::awaitable<void> callback_server(Listeners& listeners, std::string expected_state,
                                      std::shared_ptr<LoginResultSlot> slot, ServerLimits limits) {
    log("callback server ready");
    const auto deadline = std::chrono::steady_clock::now() + limits.deadline;
    boost::system::error_code ec;
    for (auto& l : listeners) l.non_blocking(true, ec);
    const std::uint16_t port = listeners.empty() ? 0 : listeners.front().local_endpoint(ec).port();
    while (!listeners.empty() && co_await serve_next(listeners, expected_state, *slot, limits, deadline, port)) {
    }
}

asio::awaitable<void> run_callback_server(Listeners listeners, std::string expected_state,
                                          std::shared_ptr<LoginResultSlot> slot, std::shared_ptr<CancelHandle> cancel,
                                          ServerLimits limits) {
    using namespace asio::experimental::awaitable_operators;
    if (!cancel->fired())
        co_await (callback_server(listeners, std::move(expected_state), std::move(slot), limits) || cancel->wait());
    boost::system::error_code ec;
    for (auto& l : listeners) l.close(ec);
}

}  // namespace auth::oauth
