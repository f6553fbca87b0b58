// The state of the backend link that the rest of the program reads or writes without touching the
// connection: address, connected flag, command slot, usage figures, the time audio last went out,
// and the flags of the client guard, a backend restart and the session heal; and the run's secret.
#pragma once

#include "platform/shell.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

namespace ipc {

class Outbox;

// The sending end of one connection's command channel.
class CommandSender {
public:
    explicit CommandSender(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}
    // Queues the text; "channel closed" once that connection's writer has ended.
    util::Status send(std::string text) const;

private:
    std::shared_ptr<Outbox> outbox_;
};

struct UrlHolder {
    mutable std::shared_mutex mu;
    std::string url;
};
struct CommandSlot {
    mutable std::shared_mutex mu;
    std::optional<CommandSender> sender;
};
struct BackendUsage {
    std::string provider;
    std::optional<std::string> model;
    std::optional<std::string> session_id;
    std::uint64_t tokens_input = 0;
    std::uint64_t tokens_output = 0;
};
struct UsageHolder {
    std::mutex mu;
    BackendUsage usage;
};

// A holder that is installed at most once and then kept for the rest of the process.
template <typename T>
class Installed {
public:
    // Installs when nothing is installed yet; false (and the value is dropped) otherwise.
    bool install(std::shared_ptr<T> value) {
        std::lock_guard lk(mu_);
        if (value_) return false;
        value_ = std::move(value);
        return true;
    }
    std::shared_ptr<T> get() const {
        std::lock_guard lk(mu_);
        return value_;
    }

private:
    mutable std::mutex mu_;
    std::shared_ptr<T> value_;
};

inline constexpr std::uint8_t MAX_HEAL_ATTEMPTS = 2;

// Mints a fresh hosted session for the access token, telling the backend through `send` (which
// queues a text on the link's connection at once): success or an error text.
using SessionMinter = std::function<boost::asio::awaitable<util::Status>(
    std::string token, std::function<util::Status(std::string text)> send)>;

// The minting operation the account side installs for the session heal (the link does not
// depend on it); a later installation replaces it.
class MinterSlot {
public:
    void set(SessionMinter minter) {
        std::lock_guard lk(mu_);
        minter_ = std::move(minter);
    }
    SessionMinter get() const {
        std::lock_guard lk(mu_);
        return minter_;
    }

private:
    mutable std::mutex mu_;
    SessionMinter minter_;
};

// The link's state for one run: owned by the application state (a test owns its own), shared with
// the detached work that uses it (the client, a heal, a waiting command) so that it outlives them.
struct LinkState {
    std::atomic<bool> IPC_CONNECTED{false};
    std::atomic<bool> IPC_CLIENT_RUNNING{false};
    std::atomic<bool> IPC_RESTART_IN_PROGRESS{false};
    std::atomic<bool> HEAL_IN_FLIGHT{false};
    std::atomic<std::uint8_t> HEAL_ATTEMPTS{0};

    Installed<UrlHolder> IPC_URL;
    Installed<CommandSlot> COMMAND_SENDER;
    Installed<UsageHolder> BACKEND_USAGE;
    Installed<std::atomic<std::uint64_t>> LAST_AUDIO_SENT;
    MinterSlot minter;

    // The last exit of a backend that ended by itself, as its watchdog logged it.
    mutable std::mutex LAST_EXIT_MU;
    std::string LAST_EXIT;
};

// Installs IPC_URL with the address unless it is installed already (then the text is dropped).
void set_ipc_url(LinkState& link, std::string url);
// Replaces the address; dropped when IPC_URL is not installed.
void update_ipc_url(LinkState& link, std::string url);
// A copy of the address in use; empty when not installed. A test hook: the program reads the
// address through ipc_settings.
std::string ipc_url_for_testing(const LinkState& link);
// The IPC_URL holder; "ipc settings not initialized" before set_ipc_url.
util::Result<std::shared_ptr<UrlHolder>> ipc_settings(const LinkState& link);

// 32 random bytes as unpadded base64url (43 characters), made on first use, fixed for the run.
// Never written to a file or the log.
const std::string& ipc_secret();

void init_command_sender(LinkState& link);
// Queues one message text on the current connection, waiting up to about 60 s for one; the wait
// keeps the link.
boost::asio::awaitable<util::Status> send_command(std::shared_ptr<LinkState> link, std::string text);
// Queues at once or fails with "IPC client not connected".
util::Status try_send_command(LinkState& link, std::string text);

void init_backend_usage(LinkState& link);
void record_backend_usage(LinkState& link, std::uint64_t tokens_input, std::uint64_t tokens_output,
                          std::string provider, std::optional<std::string> model,
                          std::optional<std::string> session_id);
BackendUsage backend_usage_snapshot(const LinkState& link);
void mark_audio_sent(LinkState& link);
bool audio_recently_sent(const LinkState& link);
// The pure test behind audio_recently_sent: last and now in whole seconds since 1970.
bool audio_sent_within(std::uint64_t last, std::uint64_t now, std::uint64_t window_secs);

// Command get_ipc_connected.
bool get_ipc_connected(const LinkState& link);
void set_restart_in_progress(LinkState& link);
void clear_restart_in_progress(LinkState& link);
void clear_client_guard(LinkState& link);

// Emits "usage-error" {"kind":"auth_expired"} to every page.
void emit_usage_error(shell::Shell& app);
// Starts the hosted-session heal at most once at a time and at most twice in a row; the heal,
// detached, keeps a share of the shell and the link.
void heal_session_expired(shell::Shell& app, std::shared_ptr<LinkState> link);

}  // namespace ipc
