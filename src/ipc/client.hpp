// The client supervisor: keeps one authenticated connection to the local backend for the whole
// run, with back-off, the backend watch and restart, and the audio bridge.
#pragma once

#include "audio/chunk.hpp"
#include "ipc/link_state.hpp"
#include "platform/shell.hpp"
#include "util/channel.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

namespace ipc {

struct BackendSlot;

// The supervisor's view of the backend process.
class BackendWatchdog {
public:
    virtual ~BackendWatchdog() = default;
    // True when the backend process is gone and should be restarted.
    virtual bool backend_exited() = 0;
    // Restarts the backend; true on success. Blocks (seconds): call it on the blocking pool.
    virtual bool restart() = 0;
    // True when the socket listening on the port belongs to the backend we started; the secret
    // is sent to nobody else.
    virtual bool owns_listener(std::uint16_t port) = 0;
};

// min(2 x d, backoff_max); an overflowing doubling gives backoff_max too.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds d);

// Runs the supervisor over the backend held in `backend`, which its watchdog keeps; spawned once by
// the setup hook on util::runtime::io() and never awaited. Returns only when a client is already
// running.
boost::asio::awaitable<void> ipc_client_task(std::shared_ptr<shell::Shell> app, std::shared_ptr<BackendSlot> backend,
                                             std::shared_ptr<LinkState> link,
                                             util::Receiver<audio::AudioChunk> capture);

// The supervisor itself. Without a watchdog no backend watch is made and any listener is
// trusted. Tasks run on the executor it is spawned on; they keep the shell and the link while they
// run.
boost::asio::awaitable<void> run_client(util::Receiver<audio::AudioChunk> capture, std::shared_ptr<shell::Shell> app,
                                        std::shared_ptr<LinkState> link, std::shared_ptr<UrlHolder> url,
                                        std::shared_ptr<BackendWatchdog> watchdog);

// Backend restarts handed to the blocking pool that have not told their supervisor yet. A test
// hook: a test's runtime must not go while one of them may still answer into it.
int restarts_on_pool();

}  // namespace ipc
