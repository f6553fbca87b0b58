// The backend connection's steps, each with its time limit.
#include "ipc/connection.hpp"

#include "ipc/timings.hpp"
#include "util/log_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>

#include <charconv>
#include <utility>

namespace ipc {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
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

asio::awaitable<void> SendLock::lock() {
    if (!held_) {
        held_ = true;
        co_return;
    }
    auto waiter = std::make_shared<Waiter>(strand_, 1);
    waiting_.push_back(waiter);
    co_await waiter->async_receive(use_tuple);  // unlock() hands the lock over
}

void SendLock::unlock() {
    if (waiting_.empty()) {
        held_ = false;
        return;
    }
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    next->try_send(error_code{});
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
    : strand_(strand), ws_(asio::ip::tcp::socket(strand)), deadline_(strand), send_lock_(strand),
      write_watch_(strand), idle_timer_(strand) {}

void Connection::arm_deadline(std::chrono::milliseconds limit) {
    deadline_passed_ = false;
    deadline_.expires_after(limit);
    deadline_.async_wait([self = shared_from_this(), gen = ++deadline_generation_](error_code ec) {
        if (ec || gen != self->deadline_generation_) return;
        self->deadline_passed_ = true;
        self->abort();
    });
}

void Connection::disarm_deadline() {
    ++deadline_generation_;
    deadline_.cancel();
}

void Connection::expect_answer(std::function<void()> on_answer) { on_answer_ = std::move(on_answer); }

void Connection::note_traffic() {
    last_traffic_ = std::chrono::steady_clock::now();
    idle_deadline_ = last_traffic_ + idle_limit_;
    if (answered_) return;
    answered_ = true;
    if (auto f = std::exchange(on_answer_, nullptr)) f();
}

asio::awaitable<util::Status> Connection::open(const WsAddress& address) {
    error_code ec;
    auto ip = asio::ip::make_address(address.host == "localhost" ? "127.0.0.1" : address.host, ec);
    if (ec) co_return util::err("invalid host " + address.host);
    auto& socket = ws_.next_layer();
    auto [cec] = co_await socket.async_connect({ip, address.port}, use_tuple);
    if (deadline_passed_) co_return util::err("timed out");
    if (cec) co_return util::err(cec.message());
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(boost::beast::http::field::user_agent); }));
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(WRITE_BUFFER);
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
    if (deadline_passed_) co_return util::err("timed out");
    if (hec) co_return util::err(hec.message());
    // We offer neither, so a peer that names one speaks something we cannot read.
    for (auto [field, what] : {std::pair{boost::beast::http::field::sec_websocket_extensions, "an extension"},
                               std::pair{boost::beast::http::field::sec_websocket_protocol, "a subprotocol"}}) {
        if (auto it = answer.find(field); it != answer.end())
            co_return util::err(std::string("the backend answered with ") + what + " we did not ask for: " +
                                util::log_safe(std::string_view(it->value().data(), it->value().size())));
    }
    co_return util::Status();
}

asio::awaitable<error_code> Connection::write_now(bool binary, asio::const_buffer data) {
    if (closed_) co_return asio::error::operation_aborted;
    Limit limit(*this, timings().write_limit);
    ws_.binary(binary);
    auto [ec, n] = co_await ws_.async_write(data, use_tuple);
    if (limit.fired()) ec = asio::error::timed_out;
    co_return ec;
}

asio::awaitable<error_code> Connection::send(bool binary, asio::const_buffer data) {
    co_await send_lock_.lock();
    auto ec = co_await write_now(binary, data);
    send_lock_.unlock();
    co_return ec;
}

void Connection::arm_idle_timer() {
    idle_timer_.expires_at(idle_deadline_);
    idle_timer_.async_wait([self = shared_from_this(), gen = idle_generation_](error_code ec) {
        if (ec || gen != self->idle_generation_) return;
        if (std::chrono::steady_clock::now() < self->idle_deadline_) {
            self->arm_idle_timer();
            return;
        }
        self->idle_fired_ = true;
        self->went_idle_ = true;
        asio::co_spawn(
            self->strand_, [self]() -> asio::awaitable<void> { co_await self->close_sending(); }, asio::detached);
    });
}

asio::awaitable<Connection::ReadResult> Connection::read(boost::beast::flat_buffer& buffer,
                                                          std::chrono::milliseconds idle) {
    idle_limit_ = idle;
    idle_deadline_ = std::chrono::steady_clock::now() + idle;
    idle_fired_ = false;
    ++idle_generation_;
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
    ++idle_generation_;
    idle_timer_.cancel();
    if (idle_fired_) co_return ReadResult{ReadOutcome::idle, {}};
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
    co_await send_lock_.lock();
    if (ws_.is_open()) {
        Limit limit(*this, timings().write_limit);
        co_await ws_.async_close(websocket::close_code::none, use_tuple);
    }
    send_lock_.unlock();
    abort();
}

void Connection::abort() {
    error_code ec;
    auto& socket = ws_.next_layer();
    if (!socket.is_open()) return;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

}  // namespace ipc
