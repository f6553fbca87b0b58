// One WebSocket connection to the backend, used only on its strand: open within the TCP stream's
// time limit and with a strict look at the answer, whole-message writes each under a time limit by
// one writer, an idle-limited read that drops oversized messages, and one closing handshake within
// the WebSocket stream's own handshake limit.
#pragma once

#include "util/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ipc {

// The link's completion token: an awaited operation hands back its error code with its result
// instead of throwing.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The largest backend message the link takes; the protocol's messages are far smaller. Longer
// ones are read past and dropped, up to MESSAGE_DROP_MAX, beyond which the connection fails.
inline constexpr std::size_t MESSAGE_MAX = 1 << 20;
inline constexpr std::size_t MESSAGE_DROP_MAX = 64 << 20;

// host, port and target of a "ws://host:port[/path]" address.
struct WsAddress {
    std::string host;
    std::uint16_t port = 0;
    std::string target = "/";
};
util::Result<WsAddress> parse_ws_url(std::string_view url);

// The outcome of one step of the link: success, or a failure with its kind and its text.
class [[nodiscard]] LinkStatus {
public:
    enum class Kind {
        ok,
        timed_out,  // the time limit of the step passed (the open's, or a write's)
        failed,     // anything else: refused, reset, closed, a bad answer
    };
    LinkStatus() = default;
    LinkStatus(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    // A failed operation: a time-out by its code, else its message.
    static LinkStatus of(const boost::system::error_code& ec);

    explicit operator bool() const { return kind_ == Kind::ok; }
    Kind kind() const { return kind_; }
    bool timed_out() const { return kind_ == Kind::timed_out; }
    const std::string& error() const { return text_; }

private:
    Kind kind_ = Kind::ok;
    std::string text_;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    explicit Connection(boost::asio::any_io_executor strand);

    boost::asio::any_io_executor executor() const { return strand_; }

    // TCP connect and WebSocket handshake (no subprotocol, no extension, no extra headers); an
    // answer that names an extension or a subprotocol fails. The caller arms the overall time
    // limit with arm_deadline first; passing it is a failure of kind timed_out.
    boost::asio::awaitable<LinkStatus> open(const WsAddress& address);
    // The TCP stream's limit for every step from now on (connect, handshake, the auth's write):
    // when it passes, the socket is closed and the step in progress fails with a time-out.
    void arm_deadline(std::chrono::milliseconds limit);
    void disarm_deadline();

    // After auth: on_answer runs once, on the strand, at the backend's first frame. The backend
    // has no time limit for it beyond the idle limit of the reads: one busy at its first client
    // (loading a model) answers late.
    void expect_answer(std::function<void()> on_answer);
    bool answered() const { return answered_; }
    // When the last frame from the backend arrived (only meaningful once answered).
    std::chrono::steady_clock::time_point last_traffic() const { return last_traffic_; }
    // A read's idle limit passed: nothing at all came for that long (the link was half-open).
    bool went_idle() const { return went_idle_; }
    // Runs (on the strand) when a read's idle limit passes: it asks the writer to close.
    void when_idle(std::function<void()> ask_close) { on_idle_ = std::move(ask_close); }
    // The status code of the backend's close frame; 0 without one.
    unsigned close_code() const;

    // Writes one whole message under the write limit. One writer at a time: the supervisor before
    // the connection's tasks exist, then the writer task alone.
    boost::asio::awaitable<LinkStatus> write(bool binary, boost::asio::const_buffer data);
    // The same for a message in two pieces (an audio frame's header and its samples), sent as one
    // frame without joining them first.
    boost::asio::awaitable<LinkStatus> write(bool binary, std::array<boost::asio::const_buffer, 2> data);

    enum class ReadOutcome { message, oversized, idle, closed_by_server, ended, error };
    struct ReadResult {
        ReadOutcome outcome;
        boost::system::error_code error;
    };
    // Waits for the next message until the idle limit passes; any frame, control frames too,
    // counts as traffic. A message over MESSAGE_MAX is read past and reported as oversized. When
    // the idle limit passes, the when_idle callback asks the writer for the closing handshake.
    boost::asio::awaitable<ReadResult> read(boost::beast::flat_buffer& buffer, std::chrono::milliseconds idle);
    bool got_text() const { return ws_.got_text(); }
    // The backend's close frame as "code=N reason=..." (the reason escaped for the log).
    std::string close_reason() const;

    // Closes once (by the connection's one writer, after its last write): no write starts any
    // more; a close frame without status code goes out, the peer's answer is awaited within the
    // stream's handshake limit (the write limit), and the socket is shut. Later calls return at once.
    boost::asio::awaitable<void> close_sending();
    // Shuts the socket; pending operations fail.
    void abort();

private:
    class Limit;
    template <typename Buffers>
    boost::asio::awaitable<LinkStatus> write_message(bool binary, Buffers data);
    void watch_write(std::chrono::milliseconds limit);
    void arm_write_watch(std::chrono::steady_clock::time_point at);
    void arm_idle_timer();
    void note_traffic();

    boost::asio::any_io_executor strand_;
    Stream ws_;
    // The due time of the write in progress, if any, and the one timer that watches it.
    boost::asio::steady_timer write_watch_;
    std::optional<std::chrono::steady_clock::time_point> write_due_;
    bool write_watch_armed_ = false;
    bool write_timed_out_ = false;
    boost::asio::steady_timer idle_timer_;
    // While a read waits: when its idle limit passes (the last traffic plus the limit); the
    // largest time point while none waits.
    std::chrono::steady_clock::time_point idle_deadline_ = std::chrono::steady_clock::time_point::max();
    std::chrono::milliseconds idle_limit_{0};
    bool went_idle_ = false;
    std::function<void()> on_idle_;
    std::chrono::steady_clock::time_point last_traffic_{};
    bool answered_ = false;
    std::function<void()> on_answer_;
    bool closed_ = false;
};

}  // namespace ipc
