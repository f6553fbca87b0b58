// The four tasks of one connection (reader, writer, ping, usage poll), the audio bridge that
// feeds whichever connection is current, and the handles the supervisor joins.
#pragma once

#include "audio/chunk.hpp"
#include "ipc/connection.hpp"
#include "ipc/link_state.hpp"
#include "ipc/outbox.hpp"
#include "platform/shell.hpp"
#include "util/channel.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <mutex>
#include <string_view>

namespace ipc {

// Where the bridge puts chunks: the current connection's audio side, or nothing.
struct AudioSlot {
    std::mutex mu;
    std::shared_ptr<Outbox> sender;
};

// A keep-alive task's interval timer; stop() ends the task (on the connection's strand).
struct Ticker {
    explicit Ticker(boost::asio::any_io_executor ex) : timer(ex) {}
    void stop() {
        stopped = true;
        timer.cancel();
    }
    boost::asio::steady_timer timer;
    bool stopped = false;
};

// A spawned task whose end can be awaited (normal end or crash alike).
struct TaskHandle {
    std::shared_ptr<boost::asio::experimental::channel<void(boost::system::error_code)>> done;
};
TaskHandle spawn_task(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);
// Completes when both tasks have ended.
boost::asio::awaitable<void> join_connection_tasks(TaskHandle& reader, TaskHandle& writer);

// Emits "asr-connection" {"state": state} to the whole application (a failed emit is logged).
void emit_asr_connection(shell::Shell& app, const std::string& state);

// The reader's action for one text message.
void handle_backend_text(shell::Shell& app, const std::shared_ptr<LinkState>& link, std::string_view text);

// Reads until idle, closed or failing; then closes the outbox, so the writer closes the connection.
// At the idle limit it closes the outbox at once: the writer's close handshake ends the read.
boost::asio::awaitable<void> reader_task(std::shared_ptr<shell::Shell> app, std::shared_ptr<LinkState> link,
                                         std::shared_ptr<Connection> conn, std::shared_ptr<Outbox> outbox);
// The connection's one writer: sends queued commands, keep-alive texts and audio frames until a
// write fails or the outbox closes; then closes the connection, so the reader ends too.
boost::asio::awaitable<void> writer_task(std::shared_ptr<Outbox> outbox, std::shared_ptr<Connection> conn,
                                         std::shared_ptr<LinkState> link);
// The keep-alives queue their texts in the outbox at each tick; they end when it is closed.
boost::asio::awaitable<void> ping_task(std::shared_ptr<Outbox> outbox, std::shared_ptr<Ticker> ticker);
boost::asio::awaitable<void> usage_poll_task(std::shared_ptr<Outbox> outbox, std::shared_ptr<Ticker> ticker);

// Hands every chunk of the capture channel to the current connection's outbox (or drops it when
// there is none) on the capture thread itself, as it is sent; logs once the capture channel closes.
void start_audio_bridge(util::Receiver<audio::AudioChunk> capture, std::shared_ptr<AudioSlot> slot);

}  // namespace ipc
