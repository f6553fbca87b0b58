// The backend connection's steps, each with its time limit.
#include "ipc/connection.hpp"

#include "ipc/timings.hpp"
#include "util/log_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>

#include <charconv>
#include <utility>

namespace ipc {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
constexpr std::size_t READ_STEP = 64 * 1024;
// A client masks what it sends through this buffer; one that holds a whole audio frame (20 ms of
// 48 kHz stereo is 7.7 KB) hands each frame to the socket in one write instead of several.
constexpr std::size_t WRITE_BUFFER = 64 * 1024;

}  // namespace

// One write under the write watch: the connection is shut when the write has not ended by its
// due time.
class Connection::Limit {
public:
    Limit(Connection& c, std::chrono::milliseconds limit) : c_(c) { c_.watch_write(limit); }
    ~Limit() { c_.write_due_.reset(); }
    bool fired() { return std::exchange(c_.write_timed_out_, false); }

private:
    Connection& c_;
};

void Connection::watch_write(std::chrono::milliseconds limit) {
    write_timed_out_ = false;
    write_due_ = std::chrono::steady_clock::now() + limit;
    // Writes follow each other faster than the limit: the armed watch looks again at its time and
    // is set anew only for a write still going, so a write costs no timer of its own.
    if (!write_watch_armed_) arm_write_watch(*write_due_);
}

void Connection::arm_write_watch(std::chrono::steady_clock::time_point at) {
    write_watch_armed_ = true;
    write_watch_.expires_at(at);
    write_watch_.async_wait([weak = weak_from_this()](error_code ec) {
        auto self = weak.lock();
        if (!self) return;
        self->write_watch_armed_ = false;
        if (ec || !self->write_due_) return;
        if (std::chrono::steady_clock::now() < *self->write_due_) {
            self->arm_write_watch(*self->write_due_);
            return;
        }
        self->write_timed_out_ = true;
        self->abort();
    });
}

LinkStatus LinkStatus::of(const error_code& ec) {
    if (ec == boost::beast::error::timeout) return {Kind::timed_out, "timed out"};
    // The write watch's own time-out keeps the system's text.
    if (ec == asio::error::timed_out) return {Kind::timed_out, ec.message()};
    return {Kind::failed, ec.message()};
}

util::Result<WsAddress> parse_ws_url(std::string_view url) {
    constexpr std::string_view scheme = "ws://";
    if (url.substr(0, scheme.size()) != scheme) return util::err("unsupported address: " + std::string(url));
    auto rest = url.substr(scheme.size());
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    WsAddress a;
    if (slash != std::string_view::npos) a.target = std::string(rest.substr(slash));
    auto colon = authority.rfind(':');
    if (colon == std::string_view::npos) return util::err("address without port: " + std::string(url));
    a.host = std::string(authority.substr(0, colon));
    auto port = authority.substr(colon + 1);
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535 || a.host.empty())
        return util::err("invalid address: " + std::string(url));
    a.port = static_cast<std::uint16_t>(p);
    return a;
}

Connection::Connection(asio::any_io_executor strand)
    : strand_(strand), ws_(strand), write_watch_(strand), idle_timer_(strand) {}

void Connection::arm_deadline(std::chrono::milliseconds limit) { boost::beast::get_lowest_layer(ws_).expires_after(limit); }

void Connection::disarm_deadline() { boost::beast::get_lowest_layer(ws_).expires_never(); }

void Connection::expect_answer(std::function<void()> on_answer) { on_answer_ = std::move(on_answer); }

void Connection::note_traffic() {
    last_traffic_ = std::chrono::steady_clock::now();
    idle_deadline_ = last_traffic_ + idle_limit_;
    if (answered_) return;
    answered_ = true;
    if (auto f = std::exchange(on_answer_, nullptr)) f();
}

asio::awaitable<LinkStatus> Connection::open(const WsAddress& address) {
    using Kind = LinkStatus::Kind;
    error_code ec;
    auto ip = asio::ip::make_address(address.host == "localhost" ? "127.0.0.1" : address.host, ec);
    if (ec) co_return LinkStatus(Kind::failed, "invalid host " + address.host);
    auto& tcp = boost::beast::get_lowest_layer(ws_);
    auto [cec] = co_await tcp.async_connect(asio::ip::tcp::endpoint{ip, address.port}, use_tuple);
    if (cec) co_return LinkStatus::of(cec);
    tcp.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(boost::beast::http::field::user_agent); }));
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(WRITE_BUFFER);
    // Each frame still gets a key of its own; the key only keeps intermediaries from reading the
    // frames as something else, and a link to our own local backend has none to fool.
    ws_.secure_prng(false);
    ws_.read_message_max(MESSAGE_DROP_MAX);
    // A close frame is traffic but no answer: a backend that refuses the auth closes at once.
    ws_.control_callback([this](websocket::frame_type kind, boost::beast::string_view) {
        if (kind == websocket::frame_type::close) {
            idle_deadline_ = std::chrono::steady_clock::now() + idle_limit_;
        } else {
            note_traffic();
        }
    });
    websocket::response_type answer;
    auto [hec] = co_await ws_.async_handshake(answer, address.host + ":" + std::to_string(address.port),
                                              address.target, use_tuple);
    if (hec) co_return LinkStatus::of(hec);
    // We offer neither, so a peer that names one speaks something we cannot read.
    for (auto [field, what] : {std::pair{boost::beast::http::field::sec_websocket_extensions, "an extension"},
                               std::pair{boost::beast::http::field::sec_websocket_protocol, "a subprotocol"}}) {
        if (auto it = answer.find(field); it != answer.end())
            co_return LinkStatus(Kind::failed, std::string("the backend answered with ") + what +
                                                   " we did not ask for: " +
                                                   util::log_safe(std::string_view(it->value().data(), it->value().size())));
    }
    // The closing handshake, ours or the backend's, waits for the peer within the write limit.
    ws_.set_option(websocket::stream_base::timeout{timings().write_limit, websocket::stream_base::none(), false});
    co_return LinkStatus();
}

asio::awaitable<LinkStatus> Connection::write(bool binary, asio::const_buffer data) {
    return write_message(binary, data);
}

asio::awaitable<LinkStatus> Connection::write(bool binary, std::array<asio::const_buffer, 2> data) {
    return write_message(binary, data);
}

template <typename Buffers>
asio::awaitable<LinkStatus> Connection::write_message(bool binary, Buffers data) {
    if (closed_) co_return LinkStatus::of(asio::error::operation_aborted);
    Limit limit(*this, timings().write_limit);
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(data, use_tuple);
    if (limit.fired()) ec = asio::error::timed_out;
    if (ec) co_return LinkStatus::of(ec);
    co_return LinkStatus();
}

void Connection::arm_idle_timer() {
    idle_timer_.expires_at(idle_deadline_);
    idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
        // The read ended meanwhile (its deadline is the largest time point then).
        if (ec || self->idle_deadline_ == std::chrono::steady_clock::time_point::max()) return;
        if (std::chrono::steady_clock::now() < self->idle_deadline_) {
            self->arm_idle_timer();
            return;
        }
        self->went_idle_ = true;
        self->idle_deadline_ = std::chrono::steady_clock::time_point::max();
        if (self->on_idle_) self->on_idle_();
    });
}

asio::awaitable<Connection::ReadResult> Connection::read(boost::beast::flat_buffer& buffer,
                                                          std::chrono::milliseconds idle) {
    idle_limit_ = idle;
    idle_deadline_ = std::chrono::steady_clock::now() + idle;
    arm_idle_timer();
    bool oversized = false;
    error_code ec;
    for (;;) {
        const std::size_t room = oversized ? READ_STEP : std::min(READ_STEP, MESSAGE_MAX + 1 - buffer.size());
        auto [rec, n] = co_await ws_.async_read_some(buffer, room, use_tuple);
        ec = rec;
        if (ec) break;
        note_traffic();
        if (buffer.size() > MESSAGE_MAX) {
            oversized = true;
            buffer.clear();
        }
        if (ws_.is_message_done()) break;
    }
    idle_deadline_ = std::chrono::steady_clock::time_point::max();
    idle_timer_.cancel();
    // Once idle, the link only closes: no read after this one.
    if (went_idle_) co_return ReadResult{ReadOutcome::idle, {}};
    if (!ec) co_return ReadResult{oversized ? ReadOutcome::oversized : ReadOutcome::message, {}};
    // The end of a close we started ourselves.
    if (closed_) co_return ReadResult{ReadOutcome::ended, ec};
    if (ec == websocket::error::closed) co_return ReadResult{ReadOutcome::closed_by_server, ec};
    if (ec == asio::error::eof || ec == boost::beast::error::timeout) co_return ReadResult{ReadOutcome::ended, ec};
    co_return ReadResult{ReadOutcome::error, ec};
}

std::string Connection::close_reason() const {
    const auto& r = ws_.reason();
    if (r.code == websocket::close_code::none) return "no status code";
    return "code=" + std::to_string(r.code) +
           " reason=" + util::log_safe(std::string_view(r.reason.data(), r.reason.size()));
}

unsigned Connection::close_code() const { return ws_.reason().code; }

asio::awaitable<void> Connection::close_sending() {
    if (closed_) co_return;
    closed_ = true;
    if (ws_.is_open()) co_await ws_.async_close(websocket::close_code::none, use_tuple);
    abort();
}

void Connection::abort() {
    error_code ec;
    auto& socket = boost::beast::get_lowest_layer(ws_).socket();
    if (!socket.is_open()) return;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

}  // namespace ipc
