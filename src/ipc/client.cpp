// The supervisor loop: backend watch and restart, connect with back-off, auth, the connection's
// tasks, and starting over.
#include "ipc/client.hpp"

#include "config/log.hpp"
#include "ipc/backend.hpp"
#include "ipc/protocol.hpp"
#include "ipc/tasks.hpp"
#include "ipc/timings.hpp"
#include "util/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>

namespace ipc {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using std::chrono::milliseconds;
constexpr const char* CLIENT_TAG = "IPC";
constexpr std::uint32_t MAX_RESTART_FAILURES = 5;
// Refusals of the port's listener in a row after which the backend moves to a new port.
constexpr std::uint32_t REFUSALS_BEFORE_RESTART = 3;
// Failed attempts in a row (a connect that timed out or a link that went idle) after which a
// backend that still runs, and has sent nothing for the idle time, counts as hung.
constexpr std::uint32_t HUNG_ATTEMPTS = 3;
// Auths refused (close 1008 before any answer) in a row after which the backend counts as failing.
constexpr std::uint32_t AUTH_REFUSALS_BEFORE_RESTART = 3;
constexpr unsigned CLOSE_POLICY_VIOLATION = 1008;

asio::awaitable<void> sleep_for(milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(use_tuple);
}

// Runs the blocking restart on the blocking pool; a restart that throws counts as false.
std::atomic<int> RESTARTS_ON_POOL{0};

asio::awaitable<bool> restart_on_pool(std::shared_ptr<BackendWatchdog> watchdog) {
    auto result = std::make_shared<asio::experimental::concurrent_channel<void(error_code, bool)>>(
        co_await asio::this_coro::executor, 1);
    ++RESTARTS_ON_POOL;
    asio::post(util::runtime::blocking(), [watchdog, result] {
        bool ok = false;
        try {
            ok = watchdog->restart();
        } catch (...) {
        }
        result->try_send(error_code{}, ok);
        --RESTARTS_ON_POOL;
    });
    auto [ec, ok] = co_await result->async_receive(use_tuple);
    co_return !ec && ok;
}

void set_command_sender(LinkState& link, std::optional<CommandSender> sender) {
    if (auto slot = link.COMMAND_SENDER.get()) {
        std::unique_lock lk(slot->mu);
        slot->sender = std::move(sender);
    }
}

struct ClientGuard {
    LinkState& link;
    ~ClientGuard() { clear_client_guard(link); }
};

// The supervisor's state for its whole life; one pass runs from the restart wait to the pause
// after a failure or a disconnect.
struct Supervisor {
    using Clock = std::chrono::steady_clock;
    // A restarted backend on trial: the restart counts as successful once the backend has
    // answered a connection and is still up at `due`; a backend that exits or hangs before
    // counts as a failed restart.
    struct Trial {
        Clock::time_point due;
        bool answered = false;
    };

    Supervisor(asio::any_io_executor strand, std::shared_ptr<shell::Shell> app, std::shared_ptr<LinkState> link,
               std::shared_ptr<UrlHolder> url, std::shared_ptr<BackendWatchdog> watchdog,
               std::shared_ptr<AudioSlot> audio_slot)
        : app(std::move(app)), link(std::move(link)), url(std::move(url)), watchdog(std::move(watchdog)),
          audio_slot(std::move(audio_slot)), settle_timer(strand), down_notice(strand) {}

    std::shared_ptr<shell::Shell> app;
    std::shared_ptr<LinkState> link;
    std::shared_ptr<UrlHolder> url;
    std::shared_ptr<BackendWatchdog> watchdog;
    std::shared_ptr<AudioSlot> audio_slot;
    milliseconds backoff = timings().backoff_initial;
    std::uint32_t restart_failures = 0;
    std::uint32_t refusals = 0;    // the port's listener refused in a row
    std::uint32_t failed_attempts = 0;  // connects that timed out and links that went idle, in a row
    std::uint32_t auth_refusals = 0;    // auths refused in a row
    bool fresh_backend = true;     // started since the last attempt: wait for it to listen first
    // The backend's last sign of life: its start or its last frame.
    Clock::time_point last_sign = Clock::now();
    bool backend_answered = false;  // the current backend has answered a link
    std::deque<Clock::time_point> deaths;  // of backends that had answered, within death_window
    std::optional<Trial> trial;
    asio::steady_timer settle_timer;  // the trial's due time, once the backend has answered
    asio::steady_timer down_notice;  // runs while no link has answered
    bool down_told = false;          // the page was told "reconnecting"

    asio::awaitable<void> back_off() {
        co_await sleep_for(backoff);
        backoff = next_backoff(backoff);
    }

    // Deaths within the window, older ones forgotten.
    std::uint32_t recent_deaths() {
        const auto since = Clock::now() - timings().death_window;
        while (!deaths.empty() && deaths.front() < since) deaths.pop_front();
        return static_cast<std::uint32_t>(deaths.size());
    }

    // A restart that did not give a lasting backend: counted, reported at the limit, backed off.
    // Recent deaths count as failures too, so a backend that dies after every trial still
    // reaches the report.
    asio::awaitable<void> restart_failed() {
        restart_failures = std::min(std::max(restart_failures + 1, recent_deaths()), MAX_RESTART_FAILURES);
        config::log_error(CLIENT_TAG, "python backend restart failed (" + std::to_string(restart_failures) + "/" +
                                   std::to_string(MAX_RESTART_FAILURES) + ")");
        if (restart_failures >= MAX_RESTART_FAILURES) {
            try {
                app->emit("backend-restart-failed", nlohmann::json{{"failures", restart_failures}});
            } catch (const std::exception& e) {
                config::log_error(CLIENT_TAG, std::string("failed to emit backend-restart-failed: ") + e.what());
            }
        }
        co_await back_off();
    }

    // The restart; true when the new backend listens, which puts it on trial. False (after the
    // back-off) when it failed.
    asio::awaitable<bool> restart_backend() {
        const bool listening = co_await restart_on_pool(watchdog);
        last_sign = Clock::now();
        backend_answered = false;
        failed_attempts = 0;
        auth_refusals = 0;
        if (listening) {
            trial = Trial{Clock::now() + timings().restart_settle};
            co_return true;
        }
        co_await restart_failed();
        co_return false;
    }

    // Ends the trial of a restarted backend that answered and is still up at its due time.
    void settle_trial() {
        if (!trial || !trial->answered || Clock::now() < trial->due || watchdog->backend_exited()) return;
        trial.reset();
        restart_failures = 0;
        backoff = timings().backoff_initial;
        config::log_info(CLIENT_TAG, "python backend restarted successfully");
    }

    // A trial that ended with the backend gone or hanging; true when restarts remain.
    asio::awaitable<bool> trial_failed(const char* why) {
        if (!trial) co_return true;
        trial.reset();
        config::log_info(CLIENT_TAG, std::string("restarted python backend ") + why + " before it had answered and stayed up " +
                                  std::to_string(timings().restart_settle.count() / 1000) + "s");
        co_await restart_failed();
        co_return restart_failures < MAX_RESTART_FAILURES;
    }

    // The backend's first frame on a new connection: the link is up.
    void link_answered() {
        failed_attempts = 0;
        auth_refusals = 0;
        backend_answered = true;
        down_notice.cancel();
        if (std::exchange(down_told, false)) emit_asr_connection(*app, "ok");
        if (trial) {
            trial->answered = true;
            settle_timer.expires_at(trial->due);
            settle_timer.async_wait([this](error_code ec) {
                if (!ec) settle_trial();
            });
            return;
        }
        backoff = timings().backoff_initial;
        restart_failures = 0;
    }

    // No link is up (the start, or an answered link has ended): the page hears of it when none
    // has answered within the notice time.
    void arm_down_notice() {
        down_notice.expires_after(timings().link_down_notice);
        down_notice.async_wait([this](error_code ec) {
            if (ec) return;
            down_told = true;
            config::log_info(CLIENT_TAG, "no backend link has answered for " +
                                      std::to_string(timings().link_down_notice.count()) + " ms; telling the page");
            emit_asr_connection(*app, "reconnecting");
        });
    }

    // A backend that still runs and cannot be restarted now is only backed off.
    bool can_replace() {
        return watchdog && restart_failures < MAX_RESTART_FAILURES && !watchdog->backend_exited();
    }

    // Stops the backend and starts a new one; while on trial this counts as a failed restart.
    asio::awaitable<void> replace_backend(const char* why) {
        const bool restarts_left = co_await trial_failed(why);
        if (!restarts_left) co_return;
        const bool restarted = co_await restart_backend();
        if (restarted) fresh_backend = true;
    }

    // The end of an attempt. Only a connect that timed out (something listens but does not
    // finish the handshake) or a link that went idle counts towards "does not answer": a backend
    // busy at its first client may answer its auth late, one still starting refuses connections,
    // and one stalled for a moment only fails a write. A few such attempts in a row against a
    // backend that has sent nothing for the idle time mean it hangs: it is stopped and replaced.
    asio::awaitable<void> attempt_failed(bool counts) {
        failed_attempts = counts ? failed_attempts + 1 : 0;
        const Timings t = timings();
        const auto silent = Clock::now() - last_sign;
        if (!counts || failed_attempts < HUNG_ATTEMPTS || silent < t.read_idle || !can_replace()) {
            co_await back_off();
            co_return;
        }
        config::log_info(CLIENT_TAG, "python backend does not answer (" + std::to_string(failed_attempts) +
                                  " failed attempts in a row, nothing from it for " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silent).count()) +
                                  "s); attempting restart");
        failed_attempts = 0;
        co_await replace_backend("hung");
    }

    // A connection the backend closed with 1008 before answering: it refused the auth. A few in a
    // row mean the backend is failing, as one that died.
    asio::awaitable<void> auth_refused() {
        failed_attempts = 0;
        if (++auth_refusals < AUTH_REFUSALS_BEFORE_RESTART || !can_replace()) {
            co_await back_off();
            co_return;
        }
        config::log_info(CLIENT_TAG, "python backend refused the auth " + std::to_string(auth_refusals) +
                                  " times in a row; attempting restart");
        auth_refusals = 0;
        co_await replace_backend("refused the auth");
    }

    asio::awaitable<void> pass() {
        const Timings t = timings();
        auto strand = co_await asio::this_coro::executor;
        while (link->IPC_RESTART_IN_PROGRESS.load()) co_await sleep_for(t.restart_wait_step);

        if (watchdog && restart_failures < MAX_RESTART_FAILURES) {
            if (watchdog->backend_exited()) {
                if (std::exchange(backend_answered, false)) deaths.push_back(Clock::now());
                if (trial) {
                    co_await trial_failed("exited");
                    co_return;  // the next pass restarts it, while restarts remain
                }
                if (const auto n = recent_deaths(); n >= MAX_RESTART_FAILURES) {
                    config::log_info(CLIENT_TAG, "python backend exited " + std::to_string(n) + " times within " +
                                              std::to_string(timings().death_window.count() / 1000) + "s");
                    co_await restart_failed();
                    co_return;
                }
                config::log_info(CLIENT_TAG, "python backend process exited; attempting restart");
                const bool restarted = co_await restart_backend();
                if (!restarted) co_return;
                fresh_backend = true;
            }
        }

        std::string address;
        {
            std::shared_lock lk(url->mu);
            address = url->url;
        }
        if (address.empty()) {
            co_await sleep_for(t.empty_url_wait);
            co_return;
        }

        config::log_info(CLIENT_TAG, "connecting " + address);
        auto parsed = parse_ws_url(address);
        if (!parsed) {
            config::log_info(CLIENT_TAG, "connection failed: " + parsed.error());
            co_await attempt_failed(false);
            co_return;
        }
        if (std::exchange(fresh_backend, false) && watchdog) {
            const bool alive = co_await wait_until_listening(parsed->port);
            if (!alive) co_return;  // the next pass restarts it
        }
        auto conn = std::make_shared<Connection>(strand);
        // Connect, handshake and auth share one limit; passing it is a failed connection.
        conn->arm_deadline(t.connect_limit);
        const LinkStatus opened = co_await conn->open(*parsed);
        if (!opened) {
            conn->disarm_deadline();
            conn->abort();
            config::log_info(CLIENT_TAG, "connection failed: " + opened.error());
            co_await attempt_failed(opened.timed_out());
            co_return;
        }
        // The secret goes to our own backend only.
        if (watchdog && !watchdog->owns_listener(parsed->port)) {
            conn->disarm_deadline();
            conn->abort();
            failed_attempts = 0;
            config::log_info(CLIENT_TAG, "connection failed: the listener on port " + std::to_string(parsed->port) +
                                      " is not the backend we started");
            // Someone else holds the port: move the backend to a new one (the restart picks it).
            if (++refusals >= REFUSALS_BEFORE_RESTART && restart_failures < MAX_RESTART_FAILURES) {
                refusals = 0;
                config::log_info(CLIENT_TAG, "port " + std::to_string(parsed->port) + " refused " +
                                          std::to_string(REFUSALS_BEFORE_RESTART) +
                                          " times in a row; restarting the backend on a new port");
                const bool restarted = co_await restart_backend();
                if (restarted) fresh_backend = true;
                co_return;
            }
            co_await back_off();
            co_return;
        }
        refusals = 0;

        config::log_info(CLIENT_TAG, "connected");
        link->IPC_CONNECTED.store(true);
        const std::string auth = auth_message(ipc_secret());
        const LinkStatus authed = co_await conn->write(false, asio::buffer(auth));
        conn->disarm_deadline();
        if (!authed) {
            config::log_info(CLIENT_TAG, "auth handshake failed: " + authed.error());
            co_await conn->close_sending();
            link->IPC_CONNECTED.store(false);
            co_await attempt_failed(authed.timed_out());
            co_return;
        }
        // The link counts as up (back-off and failure count reset) only once the backend answers.
        conn->expect_answer([this] { link_answered(); });

        auto outbox = std::make_shared<Outbox>(strand, t.audio_queue_limit);
        {
            std::lock_guard lk(audio_slot->mu);
            audio_slot->sender = outbox;
        }
        CommandSender commands(outbox);
        set_command_sender(*link, commands);
        (void)commands.send(std::string(RELOAD_CONFIG_MESSAGE));

        auto ping = std::make_shared<Ticker>(strand);
        auto usage = std::make_shared<Ticker>(strand);
        spawn_task(strand, ping_task(outbox, ping));
        spawn_task(strand, usage_poll_task(outbox, usage));
        auto reader = spawn_task(strand, reader_task(app, link, conn, outbox));
        auto writer = spawn_task(strand, writer_task(outbox, conn, link));
        co_await join_connection_tasks(reader, writer);
        conn->disarm_deadline();

        ping->stop();
        usage->stop();
        set_command_sender(*link, std::nullopt);
        config::log_info(CLIENT_TAG, "disconnected \u2014 reconnecting in " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(backoff).count()) +
                                  "s");
        link->IPC_CONNECTED.store(false);
        if (conn->answered()) {
            last_sign = std::max(last_sign, conn->last_traffic());
            arm_down_notice();
        } else if (conn->close_code() == CLOSE_POLICY_VIOLATION) {
            co_await auth_refused();
            co_return;
        }
        co_await attempt_failed(conn->went_idle());
    }

    // A backend just started needs a moment before it listens; instead of a refused connect and
    // a whole back-off, wait (at most the back-off) until its port is ours. Ends early when the
    // backend dies meanwhile.
    asio::awaitable<bool> wait_until_listening(std::uint16_t port) {
        const auto deadline = Clock::now() + backoff;
        while (!watchdog->owns_listener(port)) {
            if (watchdog->backend_exited()) co_return false;
            if (Clock::now() >= deadline) break;
            co_await sleep_for(timings().listen_probe_step);
        }
        co_return true;
    }
};

asio::awaitable<void> supervise(std::shared_ptr<shell::Shell> app, std::shared_ptr<LinkState> link, std::shared_ptr<UrlHolder> url,
                                std::shared_ptr<BackendWatchdog> watchdog, std::shared_ptr<AudioSlot> audio_slot) {
    Supervisor s(co_await asio::this_coro::executor, std::move(app), link, std::move(url), std::move(watchdog),
                 std::move(audio_slot));
    s.arm_down_notice();
    for (;;) {
        bool failed = false;
        try {
            co_await s.pass();
        } catch (const std::exception& e) {
            config::log_error(CLIENT_TAG, std::string("client pass failed: ") + e.what());
            failed = true;
        }
        if (failed) {
            set_command_sender(*link, std::nullopt);
            link->IPC_CONNECTED.store(false);
            co_await s.back_off();
        }
    }
}

// The strand every task of the connection runs on. One over the io_context's own executor fits
// inside an any_io_executor; one over a type-erased executor does not, so each new strand made from
// it (every handler's work guard makes one) would be allocated, some fifty times a second while
// audio flows.
asio::any_io_executor connection_strand(const asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    using TrackedIoExecutor =
        decltype(asio::prefer(std::declval<IoExecutor>(), asio::execution::outstanding_work.tracked));
    if (const auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
    if (const auto* io = ex.target<TrackedIoExecutor>())
        return asio::make_strand(asio::require(*io, asio::execution::outstanding_work.untracked));
    return asio::make_strand(ex);
}

}  // namespace

milliseconds next_backoff(milliseconds d) {
    const milliseconds cap = timings().backoff_max;
    if (d >= cap / 2) return cap;
    return std::min(d * 2, cap);
}

asio::awaitable<void> run_client(util::Receiver<audio::AudioChunk> capture, std::shared_ptr<shell::Shell> app,
                                 std::shared_ptr<LinkState> link, std::shared_ptr<UrlHolder> url,
                                 std::shared_ptr<BackendWatchdog> watchdog) {
    if (link->IPC_CLIENT_RUNNING.exchange(true)) {
        config::log_info(CLIENT_TAG, "client already running, skipping duplicate spawn");
        co_return;
    }
    ClientGuard guard{*link};
    init_command_sender(*link);
    auto audio_slot = std::make_shared<AudioSlot>();
    start_audio_bridge(std::move(capture), audio_slot);
    auto strand = connection_strand(co_await asio::this_coro::executor);
    co_await asio::co_spawn(strand, supervise(std::move(app), link, std::move(url), std::move(watchdog), audio_slot),
                            asio::use_awaitable);
}

asio::awaitable<void> ipc_client_task(std::shared_ptr<shell::Shell> app, std::shared_ptr<BackendSlot> backend,
                                      std::shared_ptr<LinkState> link,
                                      util::Receiver<audio::AudioChunk> capture) {
    auto holder = ipc_settings(*link);
    if (!holder) {
        config::log_error(CLIENT_TAG, holder.error());
        co_return;
    }
    auto watchdog = make_backend_watchdog(std::move(backend), link);
    co_await run_client(std::move(capture), std::move(app), std::move(link), *holder, std::move(watchdog));
}

int restarts_on_pool() { return RESTARTS_ON_POOL.load(); }

}  // namespace ipc
