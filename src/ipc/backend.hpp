// Control of the local backend process: free port, start, restart with a listener probe, stop, the
// watchdog the supervisor uses, the stray sweep and the running test.
#pragma once

#include "ipc/client.hpp"
#include "platform/process.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace ipc {

inline constexpr std::uint16_t FALLBACK_PORT = 8765;

// The backend's child process behind its mutex, with the flags of its restart and of the exit
// (AppState's `backend`, shared with the watchdog and the exit's bounded stop). The mutex is held
// only to put a child in or take it out, never while waiting for a process.
struct BackendSlot {
    std::mutex mu;
    std::optional<process::Child> child;
    bool exit_reported = false;  // the child's own exit has been logged
    // True while restart_python_backend runs.
    std::atomic<bool> BACKEND_RESTARTING{false};
    // Set by begin_shutdown, never cleared: the program is exiting.
    std::atomic<bool> SHUTTING_DOWN{false};
};

// How much of the backend's output (standard output and error together) is kept, so that a backend
// that dies says why.
inline constexpr std::size_t BACKEND_OUTPUT_KEPT = 8 * 1024;

// A port the system calls free right now on 127.0.0.1; nothing when none can be had.
std::optional<std::uint16_t> pick_free_port();

// Starts python3 -m tessivane.main --port <port> in backend/python with the backend's four
// environment variables, in its own process group, killed when this process ends; the last
// BACKEND_OUTPUT_KEPT bytes of its output are kept. Nothing (logged) on failure, also when no
// backend/python folder is found.
std::optional<process::Child> start_python_backend(std::uint16_t port);

// True when the port has a listener that a connection to 127.0.0.1 reaches and every such
// listener is held by a process of the backend's process group (the child in the slot leads it):
// the secret goes to nobody else.
bool backend_owns_port(BackendSlot& backend, std::uint16_t port);

// Replaces the backend: stops the old one, takes a new port (saved as ipc.url and installed as
// the address), starts it and waits until it listens there (backend_owns_port). True on success
// or when another restart runs; false while the program is exiting. The link's restart flag is
// set meanwhile, and the slot's BACKEND_RESTARTING.
bool restart_python_backend(BackendSlot& backend, LinkState& link);

// Stops (SIGTERM, grace, SIGKILL) every python process of this user whose command line holds
// tessivane.main and whose TESSIVANE_DATA_DIR is this application folder's data folder. Blocks
// until they are gone or killed.
void kill_stale_backends();

// Marks the program as exiting: from now on no restart starts a backend in the slot. Both exit
// paths call it first (stop_python_backend does too).
void begin_shutdown(BackendSlot& backend);
bool shutting_down(const BackendSlot& backend);

// The exit paths: marks the shutdown, takes the child out and, when there was one, logs
// "killing python backend pid={}" and stops and reaps it (outside the slot's mutex).
void stop_python_backend(BackendSlot& backend);

// The link's LAST_EXIT: the last exit of a backend that ended by itself, as logged: its status and
// the last lines it wrote (empty before any such exit). For the diagnostics.
std::string last_backend_exit(const LinkState& link);

// Command get_backend_running: a child is held and has not exited.
bool get_backend_running(BackendSlot& backend);

// The watchdog over the slot; it keeps the slot and the link, which its restarts work on and
// where it records the backend's own exits.
std::shared_ptr<BackendWatchdog> make_backend_watchdog(std::shared_ptr<BackendSlot> backend,
                                                       std::shared_ptr<LinkState> link);

}  // namespace ipc
