// The link's holders and flags, command sending and the usage figures.
#include "ipc/link_state.hpp"

#include "config/log.hpp"
#include "ipc/outbox.hpp"
#include "ipc/timings.hpp"
#include "util/base64url.hpp"

#include <openssl/rand.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdlib>

namespace ipc {

namespace {

constexpr const char* NOT_CONNECTED = "IPC client not connected";

// A clock set before 1970 gives 0 instead of a huge wrapped number, and audio_sent_within reads a
// stored 0 as "never sent".
std::uint64_t unix_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// One look at the slot: nothing when it is empty, else the outcome of queueing.
std::optional<util::Status> try_queue(LinkState& link, std::string& text) {
    auto slot = link.COMMAND_SENDER.get();
    if (!slot) return std::nullopt;
    // The sender is copied out under the shared lock and used after it is released, so the
    // outbox's own mutex is never taken while the slot is locked. The copy shares the outbox,
    // which therefore stays alive even if the slot is emptied meanwhile.
    std::optional<CommandSender> sender;
    {
        std::shared_lock lk(slot->mu);
        sender = slot->sender;
    }
    // The text is still untouched here, so send_command can offer the same string again on its
    // next look.
    if (!sender) return std::nullopt;
    // From here on the text is gone, so a closed outbox is a final answer: the error comes back as
    // a filled optional, and send_command stops instead of retrying with an empty string.
    auto st = sender->send(std::move(text));
    if (!st) return util::Status(util::err("failed to send IPC command: " + st.error()));
    return util::Status();
}

}  // namespace

util::Status CommandSender::send(std::string text) const {
    if (!outbox_ || !outbox_->push_command(std::move(text))) return util::err("channel closed");
    return {};
}

// The address is set before the holder is installed, so no reader can find an installed holder
// with an unset address.
void set_ipc_url(LinkState& link, std::string url) {
    auto holder = std::make_shared<UrlHolder>();
    holder->url = std::move(url);
    link.IPC_URL.install(std::move(holder));
}

void update_ipc_url(LinkState& link, std::string url) {
    // Changes the string inside the installed holder, so whoever already got that holder from
    // ipc_settings sees the new address at its next locked read.
    if (auto holder = link.IPC_URL.get()) {
        std::unique_lock lk(holder->mu);
        holder->url = std::move(url);
    }
}

std::string ipc_url_for_testing(const LinkState& link) {
    auto holder = link.IPC_URL.get();
    if (!holder) return {};
    std::shared_lock lk(holder->mu);
    return holder->url;
}

// Hands out the shared holder, not a copy of the address: the caller must hold its mu while
// reading url.
util::Result<std::shared_ptr<UrlHolder>> ipc_settings(const LinkState& link) {
    if (auto holder = link.IPC_URL.get()) return holder;
    return util::err("ipc settings not initialized");
}

const std::string& ipc_secret() {
    // The initializer of a local static runs once even when several threads make the first call;
    // the others wait for it. The function has no way to report an error, so a failing random
    // source ends the process rather than yielding a secret that is not random.
    static const std::string secret = [] {
        std::array<unsigned char, 32> bytes{};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
            config::log_error("IPC", "secure random source failed; cannot make the IPC secret");
            std::abort();
        }
        return util::base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }();
    return secret;
}

// A second call changes nothing: install keeps the slot that is there, with the sender it holds,
// so send_command can call this every time.
void init_command_sender(LinkState& link) { link.COMMAND_SENDER.install(std::make_shared<CommandSlot>()); }

boost::asio::awaitable<util::Status> send_command(std::shared_ptr<LinkState> link, std::string text) {
    init_command_sender(*link);
    const Timings t = timings();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Looks first and sleeps afterwards, so with a connection present the text is queued without
    // any delay. The wait is bounded by send_command_checks times send_command_step.
    for (int i = 0; i < t.send_command_checks; ++i) {
        if (auto st = try_queue(*link, text)) co_return std::move(*st);
        timer.expires_after(t.send_command_step);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return util::err(NOT_CONNECTED);
}

util::Status try_send_command(LinkState& link, std::string text) {
    if (auto st = try_queue(link, text)) return std::move(*st);
    return util::err(NOT_CONNECTED);
}

// Calling this again keeps the figures and the audio time gathered so far, since install refuses a
// second holder.
void init_backend_usage(LinkState& link) {
    link.BACKEND_USAGE.install(std::make_shared<UsageHolder>());
    link.LAST_AUDIO_SENT.install(std::make_shared<std::atomic<std::uint64_t>>(0));
}

// The figures replace the earlier ones; they are not added up. A missing model clears the stored
// one, but a missing session_id keeps the last known: after a report with session "a", one without
// a session still leaves "a".
void record_backend_usage(LinkState& link, std::uint64_t tokens_input, std::uint64_t tokens_output,
                          std::string provider, std::optional<std::string> model,
                          std::optional<std::string> session_id) {
    auto holder = link.BACKEND_USAGE.get();
    if (!holder) return;
    std::lock_guard lk(holder->mu);
    auto& u = holder->usage;
    u.provider = std::move(provider);
    u.model = std::move(model);
    if (session_id) u.session_id = std::move(session_id);
    u.tokens_input = tokens_input;
    u.tokens_output = tokens_output;
}

BackendUsage backend_usage_snapshot(const LinkState& link) {
    auto holder = link.BACKEND_USAGE.get();
    if (!holder) return BackendUsage{"none", std::nullopt, std::nullopt, 0, 0};
    std::lock_guard lk(holder->mu);
    return holder->usage;
}

void mark_audio_sent(LinkState& link) {
    if (auto last = link.LAST_AUDIO_SENT.get()) last->store(unix_seconds());
}

// With a window of 10 and last = 100, now = 109 gives 9 and true, now = 110 gives 10 and false. If
// the clock was set back to 95, the age counts as 0 instead of wrapping around in unsigned
// arithmetic.
bool audio_sent_within(std::uint64_t last, std::uint64_t now, std::uint64_t window_secs) {
    if (last == 0) return false;
    return (now > last ? now - last : 0) < window_secs;
}

bool audio_recently_sent(const LinkState& link) {
    auto last = link.LAST_AUDIO_SENT.get();
    if (!last) return false;
    return audio_sent_within(last->load(), unix_seconds(), static_cast<std::uint64_t>(timings().audio_recent.count()));
}

bool get_ipc_connected(const LinkState& link) { return link.IPC_CONNECTED.load(); }
void set_restart_in_progress(LinkState& link) { link.IPC_RESTART_IN_PROGRESS.store(true); }
void clear_restart_in_progress(LinkState& link) { link.IPC_RESTART_IN_PROGRESS.store(false); }
void clear_client_guard(LinkState& link) { link.IPC_CLIENT_RUNNING.store(false); }

}  // namespace ipc
