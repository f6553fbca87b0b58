// One WebSocket connection to the backend, used only on its strand: open with a time limit and a
// strict look at the answer, whole-message writes each under a time limit and one at a time (the
// send lock), an idle-limited read that drops oversized messages, and one closing handshake.
#pragma once

#include "util/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ipc {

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

// An asynchronous mutex for tasks on one strand: taking a free lock does not suspend; waiters get
// it in arrival order.
class SendLock {
public:
    explicit SendLock(boost::asio::any_io_executor strand) : strand_(std::move(strand)) {}
    boost::asio::awaitable<void> lock();
    void unlock();

private:
    using Waiter = boost::asio::experimental::channel<void(boost::system::error_code)>;
    boost::asio::any_io_executor strand_;
    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> waiting_;
};

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Stream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

    explicit Connection(boost::asio::any_io_executor strand);

    boost::asio::any_io_executor executor() const { return strand_; }

    // TCP connect and WebSocket handshake (no subprotocol, no extension, no extra headers); an
    // answer that names an extension or a subprotocol fails. The caller arms the overall time
    // limit with arm_deadline first.
    boost::asio::awaitable<util::Status> open(const WsAddress& address);
    // Closes the socket when the limit passes; every pending operation then fails.
    void arm_deadline(std::chrono::milliseconds limit);
    void disarm_deadline();
    bool deadline_passed() const { return deadline_passed_; }

    // After auth: on_answer runs once, on the strand, at the backend's first frame. The backend
    // has no time limit for it beyond the idle limit of the reads: one busy at its first client
    // (loading a model) answers late.
    void expect_answer(std::function<void()> on_answer);
    bool answered() const { return answered_; }
    // When the last frame from the backend arrived (only meaningful once answered).
    std::chrono::steady_clock::time_point last_traffic() const { return last_traffic_; }
    // The open deadline passed: connect, handshake or auth did not finish in time.
    bool timed_out() const { return deadline_passed_; }
    // A read's idle limit passed: nothing at all came for that long (the link was half-open).
    bool went_idle() const { return went_idle_; }
    // The status code of the backend's close frame; 0 without one.
    unsigned close_code() const;

    // Writes one whole message under the write limit, without the send lock (only before the
    // connection's tasks exist).
    boost::asio::awaitable<boost::system::error_code> write_now(bool binary, boost::asio::const_buffer data);
    // Takes the send lock, writes one message, releases.
    boost::asio::awaitable<boost::system::error_code> send(bool binary, boost::asio::const_buffer data);

    enum class ReadOutcome { message, oversized, idle, closed_by_server, ended, error };
    struct ReadResult {
        ReadOutcome outcome;
        boost::system::error_code error;
    };
    // Waits for the next message until the idle limit passes; any frame, control frames too,
    // counts as traffic. A message over MESSAGE_MAX is read past and reported as oversized. When
    // the idle limit passes, the closing handshake starts.
    boost::asio::awaitable<ReadResult> read(boost::beast::flat_buffer& buffer, std::chrono::milliseconds idle);
    bool got_text() const { return ws_.got_text(); }
    // The backend's close frame as "code=N reason=..." (the reason escaped for the log).
    std::string close_reason() const;

    // Closes once: no write starts any more; a close frame without status code goes out after
    // the write in progress (every write ends within its limit), the peer's answer is awaited
    // within the write limit, and the socket is shut. Later calls return at once.
    boost::asio::awaitable<void> close_sending();
    // Shuts the socket; pending operations fail.
    void abort();

private:
    class Limit;
    void watch_write(std::chrono::milliseconds limit);
    void arm_write_watch(std::chrono::steady_clock::time_point at);
    void arm_idle_timer();
    void note_traffic();

    boost::asio::any_io_executor strand_;
    Stream ws_;
    boost::asio::steady_timer deadline_;
    std::uint64_t deadline_generation_ = 0;
    bool deadline_passed_ = false;
    SendLock send_lock_;
    // The due time of the write in progress, if any, and the one timer that watches it.
    boost::asio::steady_timer write_watch_;
    std::optional<std::chrono::steady_clock::time_point> write_due_;
    bool write_watch_armed_ = false;
    bool write_timed_out_ = false;
    boost::asio::steady_timer idle_timer_;
    std::chrono::steady_clock::time_point idle_deadline_{};
    std::chrono::milliseconds idle_limit_{0};
    std::uint64_t idle_generation_ = 0;
    bool idle_fired_ = false;
    bool went_idle_ = false;
    std::chrono::steady_clock::time_point last_traffic_{};
    bool answered_ = false;
    std::function<void()> on_answer_;
    bool closed_ = false;
};

}  // namespace ipc
