// The loopback callback server: connections served side by side, each with its own limits on size
// and reading time, one request per connection, so that no other page or program can hold it or
// end the sign-in: whatever a peer sends ends that connection only. Once the sign-in is over the
// server keeps its port until its deadline and answers every request with the ended page. Every
// logged value that came in is escaped and cut.
#include "auth/async.hpp"
#include "auth/oauth.hpp"
#include "config/log.hpp"
#include "util/ascii.hpp"
#include "util/log_text.hpp"
#include "util/utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <cctype>
#include <list>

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
    // The fetch metadata the browser sends: what the request is for and how it was made.
    std::optional<std::string> fetch_mode, fetch_dest;
    bool fetch_metadata = false;  // any Sec-Fetch- header at all
};

// What reading a request came to.
enum class Read { Ok, PeerClosed, Failed, NotUtf8, HeadTooLarge, BodyTooLarge, Malformed };

struct Answer {
    std::uint16_t status;
    std::string_view type;
    std::string body;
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
            if (ec) co_return Read::Failed;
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

std::optional<std::size_t> content_length(std::string_view rest) {
    std::string_view digits = util::http_field_value(rest);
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
    if (!util::is_valid_utf8(line)) co_return Read::NotUtf8;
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
        if (!util::is_valid_utf8(line)) co_return Read::NotUtf8;
        if (line.empty() || line == "\n" || line == "\r\n") break;
        lowered = util::ascii_lower(line);
        if (lowered.rfind("content-length:", 0) == 0)
            req.content_length = content_length(std::string_view(lowered).substr(15));
        else if (lowered.rfind("origin:", 0) == 0)
            req.origin = util::http_field_value(std::string_view(line).substr(7));
        else if (lowered.rfind("sec-fetch-", 0) == 0)
            req.fetch_metadata = true;
        if (lowered.rfind("sec-fetch-mode:", 0) == 0)
            req.fetch_mode = util::http_field_value(std::string_view(lowered).substr(15));
        else if (lowered.rfind("sec-fetch-dest:", 0) == 0)
            req.fetch_dest = util::http_field_value(std::string_view(lowered).substr(15));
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
    return {400, HTML, error_page(message)};
}

// Neither value is logged or echoed. A wrong state is logged for the first refusal of the run
// only: another page may send as many as it likes.
bool state_matches(const ParamMap& m, CallbackRun& run) {
    const std::string received = get(m, "state").value_or("");
    const bool match = received == run.expected_state;
    if (match || !run.state_refusal_logged)
        log("callback state check: expected_len=" + std::to_string(run.expected_state.size()) +
            " received_len=" + std::to_string(received.size()) + " match=" + (match ? "true" : "false"));
    return match;
}

// Another page cannot end the sign-in, neither with a result nor with an error: the run goes on.
Answer wrong_state(CallbackRun& run) {
    if (!run.state_refusal_logged) log("invalid state parameter");
    run.state_refusal_logged = true;
    return {400, HTML, error_page("invalid state parameter")};
}

Answer exchange(const Request& req, CallbackRun& run) {
    const ParamMap form = parse_form(req.body);
    log("token exchange params: error=" + util::log_safe(debug_text(get(form, "error"))) +
        ", access_token_present=" + (form.count("access_token") ? "true" : "false") +
        ", refresh_token_present=" + (form.count("refresh_token") ? "true" : "false") +
        ", state_present=" + (form.count("state") ? "true" : "false"));
    if (!state_matches(form, run)) return wrong_state(run);
    if (form.count("error")) return failure(*run.slot, error_detail(form));
    const std::string access = get(form, "access_token").value_or("");
    if (access.empty()) {
        log("no access token received");
        run.slot->store(std::string("no access token received"));
        return {400, HTML, error_page("no access token received")};
    }
    LoginResult result{access, get(form, "email"), std::nullopt};
    if (auto rt = get(form, "refresh_token"); rt && !rt->empty()) result.refresh_token = *rt;
    log("access token received: email=" + util::log_safe(debug_text(result.email)) +
        " token_len=" + std::to_string(access.size()) +
        " refresh_token_present=" + (result.refresh_token ? "true" : "false"));
    run.slot->store(std::move(result));
    return {200, HTML, success_page()};
}

bool own_origin(const std::string& origin, std::uint16_t port) {
    const std::string p = std::to_string(port);
    return origin == "http://localhost:" + p || origin == "http://127.0.0.1:" + p;
}

// The browser itself was sent here (the sign-in page's redirect), not a page's image, script,
// frame or fetch. Browsers without fetch metadata send none of its headers.
bool top_level_navigation(const Request& req) {
    if (!req.fetch_metadata) return true;
    return req.fetch_mode == "navigate" && req.fetch_dest == "document";
}

Answer route(const Request& req, CallbackRun& run) {
    // The sign-in page may still send the browser here after the program ended the sign-in.
    if (run.ended()) return {410, HTML, ended_page()};
    if (req.method == "GET" && req.target.rfind("/callback", 0) == 0) {
        const ParamMap query = parse_query(req.target);
        if (query.count("error")) {
            // The sign-in page reports its failure without the state; only a navigation of the
            // browser may carry that, so that no page can end the sign-in from the background.
            const bool stateless = !query.count("state") && top_level_navigation(req);
            if (!stateless && !state_matches(query, run)) return wrong_state(run);
            return failure(*run.slot, error_detail(query));
        }
        return {200, HTML, exchange_page()};
    }
    if (req.method == "POST" && req.target.rfind("/exchange", 0) == 0) {
        if (req.origin && !own_origin(*req.origin, run.port)) {
            log("callback refused a post from another origin: " + util::log_safe(*req.origin));
            return {403, PLAIN, "Forbidden"};
        }
        return exchange(req, run);
    }
    return {404, PLAIN, "Not found"};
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

bool LoginResultSlot::empty() const {
    std::lock_guard lock(mu_);
    return std::holds_alternative<std::monostate>(content_);
}

CancelHandle::CancelHandle(asio::strand<asio::io_context::executor_type> strand)
    : timer_(strand, asio::steady_timer::time_point::max()) {}

void CancelHandle::fire() { fired_.store(true); }

void CancelHandle::close_now() {
    fired_.store(true);
    closed_.store(true);
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> CancelHandle::wait() {
    if (closed_.load()) co_return;
    (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

namespace {

// `answering` is set once the request is in (or its time is up).
asio::awaitable<void> serve_one(tcp::socket& socket, CallbackRun& run, bool& answering) {
    Request req;
    auto read = co_await within(run.limits.read, read_request(socket, run.limits, req));
    answering = true;
    Answer answer;
    if (!read) {
        log("callback connection sent no complete request in time; closing it");
        answer = {408, PLAIN, "Request timeout"};
    } else {
        switch (*read) {
            case Read::PeerClosed: co_return;
            case Read::Failed:
                log("callback connection failed while its request was read; closing it");
                co_return;
            case Read::NotUtf8:
                log("callback request is not UTF-8; refused");
                answer = {400, PLAIN, "Bad request"};
                break;
            case Read::Malformed:
                log("callback received malformed request line");
                answer = {400, PLAIN, "Bad request"};
                break;
            case Read::HeadTooLarge:
                log("callback request head too large; refused");
                answer = {400, PLAIN, "Bad request"};
                break;
            case Read::BodyTooLarge:
                log("callback request body too large; refused");
                answer = {413, PLAIN, "Payload too large"};
                break;
            case Read::Ok: answer = route(req, run); break;
        }
    }
    (void)co_await within(run.limits.read, write_answer(socket, answer));
}

}  // namespace

asio::awaitable<void> serve_connection(tcp::socket& socket, CallbackRun& run) {
    bool answering = false;
    co_await serve_one(socket, run, answering);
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

// One open connection of the run; `answering` once its request is in.
struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    bool answering = false;
};
// The open connections of a run, and how many connection tasks still run (a closed connection's
// task ends a moment later).
struct Connections {
    std::list<std::shared_ptr<Connection>> list;
    std::size_t tasks = 0;
};

void close(Connection& c) {
    boost::system::error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_both, ec);
    c.socket.close(ec);
}

// Serves one connection as its own task; the run and the list outlive it through the pointers.
asio::awaitable<void> connection_task(std::shared_ptr<Connection> c, std::shared_ptr<CallbackRun> run,
                                      std::shared_ptr<Connections> open) {
    CallbackRun& r = *run;
    Connection& conn = *c;
    co_await serve_one(conn.socket, r, conn.answering);
    close(conn);
    open->list.remove(c);
    --open->tasks;
}

// Closes every connection and returns once their tasks have ended, so that none outlives the run.
asio::awaitable<void> close_all(Connections& open) {
    for (auto& c : open.list) close(*c);
    open.list.clear();
    while (open.tasks > 0) co_await sleep_for(std::chrono::milliseconds(5));
}

// Room for one more connection: at the limit, the oldest one still waiting for its request goes
// (the oldest of all when every one is being answered).
void make_room(Connections& connections, std::size_t limit) {
    auto& open = connections.list;
    if (open.size() < std::max<std::size_t>(limit, 1)) return;
    auto victim = open.begin();
    for (auto it = open.begin(); it != open.end(); ++it)
        if (!(*it)->answering) {
            victim = it;
            break;
        }
    log("callback connections at their limit; closing the longest waiting one");
    close(**victim);
    open.erase(victim);
}

asio::awaitable<void> serve(Listeners& listeners, std::shared_ptr<CallbackRun> run, std::shared_ptr<Connections> open) {
    log("callback server ready");
    const auto deadline = std::chrono::steady_clock::now() + run->limits.deadline;
    boost::system::error_code ec;
    for (auto& l : listeners) l.non_blocking(true, ec);
    if (!listeners.empty()) run->port = listeners.front().local_endpoint(ec).port();
    while (!listeners.empty()) {
        auto accepted = co_await accept_next(listeners, deadline);
        if (!accepted) {
            log(run->ended() ? "callback server reached the sign-in's time limit, releasing port"
                             : "callback server timed out, shutting down and releasing port");
            co_return;
        }
        if (!*accepted) co_return;
        auto c = std::make_shared<Connection>(std::move(accepted->value()));
        const auto peer = c->socket.remote_endpoint(ec);
        log("callback connection from " +
            (ec ? std::string("unknown") : peer.address().to_string() + ":" + std::to_string(peer.port())));
        make_room(*open, run->limits.max_connections);
        open->list.push_back(c);
        ++open->tasks;
        asio::co_spawn(listeners.front().get_executor(), connection_task(c, run, open), asio::detached);
    }
}

}  // namespace

asio::awaitable<void> callback_server(Listeners& listeners, std::string expected_state,
                                      std::shared_ptr<LoginResultSlot> slot, ServerLimits limits) {
    auto run = std::make_shared<CallbackRun>(CallbackRun{std::move(expected_state), std::move(slot), limits});
    auto open = std::make_shared<Connections>();
    co_await serve(listeners, run, open);
    co_await close_all(*open);
}

asio::awaitable<void> run_callback_server(Listeners listeners, std::string expected_state,
                                          std::shared_ptr<LoginResultSlot> slot, std::shared_ptr<CancelHandle> cancel,
                                          ServerLimits limits) {
    using namespace asio::experimental::awaitable_operators;
    auto run = std::make_shared<CallbackRun>(CallbackRun{std::move(expected_state), std::move(slot), limits, 0, cancel});
    auto open = std::make_shared<Connections>();
    if (!cancel->closed()) co_await (serve(listeners, run, open) || cancel->wait());
    // The listeners go last: once the port is free, nothing of the run is left.
    co_await close_all(*open);
    boost::system::error_code ec;
    for (auto& l : listeners) l.close(ec);
}

}  // namespace auth::oauth
