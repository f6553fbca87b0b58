// Reader, writer, keep-alive tasks and the audio bridge.
#include "ipc/tasks.hpp"

#include "config/log.hpp"
#include "ipc/link_state.hpp"
#include "ipc/protocol.hpp"
#include "ipc/timings.hpp"
#include "overlay/overlay.hpp"
#include "util/log_text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace ipc {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
// Runs one backend connection as coroutines that meet at a shared Outbox. The reader turns
// incoming texts into usage records, subtitles and application events; the writer takes commands
// and audio chunks from the outbox and sends them, while the keep-alives and the capture bridge
// push into it. Closing the outbox is the signal to stop: the reader closes it when its read ends,
// which wakes the writer, and a writer whose write failed closes it and then the sending side,
// which ends the reader. The owner starts the tasks with spawn_task and waits for reader and
// writer with join_connection_tasks.
constexpr const char* TASKS_TAG = "IPC";
// The frame record is written for the first frame of a connection and then once per this many,
// as the capture session paces its own per-packet records.
constexpr std::uint64_t FRAME_RECORD_PACING = 250;
// Measured from the previous dropped message, logged or not, so a steady run of drops stays one
// stretch however long it lasts.
constexpr std::chrono::seconds DROP_STRETCH_GAP{10};

std::string yes_no(bool b) { return b ? "true" : "false"; }

void on_usage(LinkState& link, UsageMessage m) {
    // Built before the call below moves the provider, model and session out of the message.
    const std::string line = "token usage updated: input=" + std::to_string(m.tokens_input) +
                             " output=" + std::to_string(m.tokens_output) + " provider=" + util::log_safe(m.provider) +
                             " model=" + debug_optional(m.model) + " session=" + debug_optional(m.session_id);
    record_backend_usage(link, m.tokens_input, m.tokens_output, std::move(m.provider), std::move(m.model),
                         std::move(m.session_id));
    config::log_info(TASKS_TAG, line);
}

void on_subtitle(shell::Shell& app, SubtitleMessage m) {
    // Records the text's length in bytes and not the text itself.
    config::log_info(TASKS_TAG, "subtitle message source_len=" + std::to_string(m.text.size()) +
                              " has_translated=" + yes_no(m.translated.has_value()) +
                              " is_final=" + yes_no(m.is_final) + " has_delta=" + yes_no(m.delta.has_value()) +
                              " utterance_id=" + debug_optional(m.utterance_id));
    // An empty text still passes when a translation or a delta is present, even if that string is
    // empty too.
    if (m.text.empty() && !m.translated && !m.delta) return;
    overlay::emit_subtitle(app, overlay::Subtitle{std::move(m.text), m.is_final, std::move(m.translated),
                                                  std::move(m.delta), std::move(m.utterance_id),
                                                  std::move(m.language)});
}

void on_usage_error(shell::Shell& app, const std::shared_ptr<LinkState>& link, const UsageErrorMessage& m) {
    config::log_error(TASKS_TAG, "usage_error from backend: kind=" + util::log_safe(m.kind));
    // Other kinds end with the log record above.
    if (m.kind == "session_expired") heal_session_expired(app, link);
}

void on_asr_connection(shell::Shell& app, LinkState& link, const AsrConnectionMessage& m) {
    config::log_info(TASKS_TAG, "asr_connection state=" + util::log_safe(m.state));
    // A working recognizer ends the run of failures, so later heals count from zero again. Other
    // states leave the counter as it is, and the page is told of the state either way.
    if (m.state == "ok") link.HEAL_ATTEMPTS.store(0);
    emit_asr_connection(app, m.state);
}

// Counts the chunks dropped while the backend did not keep up; one record per such stretch, written
// when a frame goes out without new drops or when the writer ends.
class DropReport {
public:
    // Drops taken after three frames as 4, 2 and 0 add up to 6 and give one record, at the third
    // frame.
    void after_write(Outbox& outbox) {
        if (auto n = outbox.take_dropped()) {
            pending_ += n;
        } else {
            flush();
        }
    }
    void at_end(Outbox& outbox) {
        // Collects drops made since the last successful frame; without this a stretch still open
        // when the writer ends would go unrecorded.
        pending_ += outbox.take_dropped();
        flush();
    }

private:
    void flush() {
        if (pending_ == 0) return;
        config::log_info(TASKS_TAG, "audio backlog over " + std::to_string(timings().audio_queue_limit.count()) +
                                  " ms; dropped " + std::to_string(pending_) + " oldest chunks");
        pending_ = 0;
    }
    std::uint64_t pending_ = 0;
};

// Queues the message at once and then after each interval. The view is kept across suspensions, so
// the text behind it must outlive the task; both callers pass constants.
asio::awaitable<void> keepalive(std::shared_ptr<Outbox> outbox, std::shared_ptr<Ticker> ticker,
                                std::string_view message, std::chrono::milliseconds interval) {
    for (;;) {
        // Cancelling the timer ends just a wait in progress, so the flag is what stops a task that
        // was not waiting when stop() ran.
        if (ticker->stopped) co_return;
        // A refused push means the outbox is closed, and the task ends with the connection.
        if (!outbox->push_command(std::string(message))) co_return;
        ticker->timer.expires_after(interval);
        // The result is ignored: after an expiry or a cancel alike, the loop goes back to the
        // stopped check.
        co_await ticker->timer.async_wait(use_tuple);
    }
}

}  // namespace

TaskHandle spawn_task(asio::any_io_executor ex, asio::awaitable<void> task) {
    // Room for one message lets a task end before anyone waits for it; the notice stays in the
    // channel until it is received.
    TaskHandle h{std::make_shared<asio::experimental::channel<void(error_code)>>(ex, 1)};
    // The exception is discarded, so a crash counts as an end. The handler holds its own share of
    // the channel and does not depend on the returned handle.
    asio::co_spawn(ex, std::move(task), [done = h.done](std::exception_ptr) { done->try_send(error_code{}); });
    return h;
}

asio::awaitable<void> join_connection_tasks(TaskHandle& reader, TaskHandle& writer) {
    // Waiting in turn loses nothing, since a writer that ends first leaves its notice in its
    // channel. Each task sends one notice, so a handle can be joined once.
    co_await reader.done->async_receive(use_tuple);
    co_await writer.done->async_receive(use_tuple);
}

void emit_asr_connection(shell::Shell& app, const std::string& state) {
    try {
        app.emit("asr-connection", nlohmann::json{{"state", state}});
    } catch (const std::exception& e) {
        config::log_error(TASKS_TAG, std::string("failed to emit asr-connection: ") + e.what());
    }
}

void handle_backend_text(shell::Shell& app, const std::shared_ptr<LinkState>& link, std::string_view text) {
    config::log_info(TASKS_TAG, "received text len=" + std::to_string(text.size()));
    auto msg = parse_inbound(text);
    if (!msg) return;
    if (auto* m = std::get_if<UsageMessage>(&*msg)) on_usage(*link, std::move(*m));
    else if (auto* m = std::get_if<SubtitleMessage>(&*msg)) on_subtitle(app, std::move(*m));
    else if (auto* m = std::get_if<UsageErrorMessage>(&*msg)) on_usage_error(app, link, *m);
    else if (auto* m = std::get_if<AsrConnectionMessage>(&*msg)) on_asr_connection(app, *link, *m);
}

asio::awaitable<void> reader_task(std::shared_ptr<shell::Shell> app, std::shared_ptr<LinkState> link, std::shared_ptr<Connection> conn,
                                  std::shared_ptr<Outbox> outbox) {
    // The writer is the only one that writes, the close frame too.
    conn->when_idle([outbox] { outbox->close(); });
    boost::beast::flat_buffer buffer;
    // Oversized messages are logged once per stretch: drops less than the gap apart.
    std::optional<std::chrono::steady_clock::time_point> last_drop;
    for (;;) {
        // Keeps the bytes of a handled or skipped message out of the next one.
        buffer.clear();
        // With the defaults the limit of 75 s spans five ping intervals of 15 s, so one late
        // answer does not end the connection.
        auto r = co_await conn->read(buffer, timings().read_idle);
        using O = Connection::ReadOutcome;
        if (r.outcome == O::idle) {
            config::log_info(TASKS_TAG, "read idle " + std::to_string(timings().read_idle.count() / 1000) +
                                      "s (no pong/subtitle) \u2014 treating as half-open, reconnecting");
            break;
        }
        if (r.outcome == O::ended) break;
        if (r.outcome == O::error) {
            config::log_info(TASKS_TAG, "error " + r.error.message());
            break;
        }
        if (r.outcome == O::closed_by_server) {
            config::log_info(TASKS_TAG, "closed by server: " + conn->close_reason());
            break;
        }
        if (r.outcome == O::oversized) {
            const auto now = std::chrono::steady_clock::now();
            // Drops at 0, 6 and 12 s log the first alone, as each follows the last by under 10 s;
            // one at 22 s is logged again.
            if (!last_drop || now - *last_drop >= DROP_STRETCH_GAP)
                config::log_info(TASKS_TAG, "dropped a backend message over " + std::to_string(MESSAGE_MAX) +
                                          " bytes (more within " + std::to_string(DROP_STRETCH_GAP.count()) +
                                          " s of each other go unlogged)");
            last_drop = now;
            continue;
        }
        if (!conn->got_text()) continue;
        // One message that cannot be handled is logged and skipped; the connection goes on.
        try {
            handle_backend_text(*app, link, boost::beast::buffers_to_string(buffer.data()));
        } catch (const std::exception& e) {
            config::log_error(TASKS_TAG, std::string("failed to handle backend message: ") + e.what());
        }
    }
    // The writer closes the connection (after the write in progress); it would otherwise wait for
    // the next chunk or command before noticing.
    outbox->close();
}

asio::awaitable<void> writer_task(std::shared_ptr<Outbox> outbox, std::shared_ptr<Connection> conn,
                                  std::shared_ptr<LinkState> link) {
    std::uint64_t frames_sent = 0;
    DropReport drops;
    for (;;) {
        auto item = co_await outbox->next();
        if (std::holds_alternative<std::monostate>(item)) {
            // Commands and audio share the outbox, which closes as a whole.
            config::log_info(TASKS_TAG, "command channel closed");
            break;
        }
        if (auto* text = std::get_if<std::string>(&item)) {
            // The text lives in item, which stays in the coroutine's frame until the write has
            // finished.
            if (!co_await conn->write(false, asio::buffer(*text))) {
                config::log_info(TASKS_TAG, "websocket command send failed");
                break;
            }
            continue;
        }
        auto& chunk = std::get<audio::AudioChunk>(item);
        // Marked before the write, so the time is that of the attempt; a chunk without samples
        // does not count as audio.
        if (!chunk.samples.empty()) mark_audio_sent(*link);
        const auto header = audio_frame_header(chunk);
        const LinkStatus sent = co_await conn->write(true, {asio::buffer(header), asio::buffer(chunk.samples)});
        // Records frames 1, 251, 501 and so on. The count rises before the result is checked, so a
        // failed frame is counted too.
        if (++frames_sent % FRAME_RECORD_PACING == 1) {
            config::log_debug(TASKS_TAG, "sending audio " + std::to_string(chunk.samples.size()) + " samples @ " +
                                       std::to_string(chunk.sample_rate) + "Hz " + std::to_string(chunk.channels) +
                                       "ch");
        }
        if (!sent) {
            config::log_info(TASKS_TAG, "websocket send failed");
            break;
        }
        drops.after_write(*outbox);
    }
    drops.at_end(*outbox);
    // From here pushes are refused, which ends the keep-alives and makes the audio bridge let go
    // of this outbox.
    outbox->close();
    // The reader would otherwise wait for the backend's next message before noticing.
    co_await conn->close_sending();
}

asio::awaitable<void> ping_task(std::shared_ptr<Outbox> outbox, std::shared_ptr<Ticker> ticker) {
    co_await keepalive(std::move(outbox), std::move(ticker), PING_MESSAGE, timings().ping_interval);
}

// The first usage request goes out as soon as the task runs, not one interval later.
asio::awaitable<void> usage_poll_task(std::shared_ptr<Outbox> outbox, std::shared_ptr<Ticker> ticker) {
    co_await keepalive(std::move(outbox), std::move(ticker), GET_USAGE_MESSAGE, timings().usage_interval);
}

void start_audio_bridge(util::Receiver<audio::AudioChunk> capture, std::shared_ptr<AudioSlot> slot) {
    std::move(capture).serve(
        [slot](audio::AudioChunk& chunk) {
            std::lock_guard lk(slot->mu);
            // The lock covers both check and push, so the sender cannot be swapped in between. A
            // refused push empties the slot, and later chunks are dropped until a new connection's
            // outbox is put there.
            if (slot->sender && !slot->sender->push_audio(std::move(chunk))) slot->sender.reset();
            return true;
        },
        [] { config::log_info(TASKS_TAG, "audio bridge channel closed"); });
}

}  // namespace ipc
