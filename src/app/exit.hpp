// The two ways the program ends: exit_app (command and tray "quit") and the shell's exit request
// (signals, the page's exit). Each saves the window geometry, sends the last usage report and
// stops the backend, and no wait on either path is unbounded.
#pragma once

#include "app/app_state.hpp"
#include "platform/shell.hpp"

#include <chrono>

namespace app {

struct ExitTimings {
    std::chrono::milliseconds geometry_save{3000};
    std::chrono::milliseconds backend_stop{10000};  // beyond the stop's own SIGTERM grace
    std::chrono::milliseconds usage_flush{4000};    // beyond the final flush's own 3 s limit
};

// The clean-up of exit_app: logs "user requested exit", saves the geometry, sends the last usage
// report, stops the backend.
// False when another exit is already under way.
bool exit_app_cleanup(shell::Shell& app, AppState& state, const ExitTimings& timings = {});

// exit_app: the clean-up, then the process ends at once with status 0 (the shell's exit handling
// does not run). Returns only when another exit is already under way.
void exit_app(shell::Shell& app, AppState& state);

// The shell's exit request: logs "exit requested, cleaning up python backend", saves the
// geometry, stops the backend and sends the last usage report, then lets the exit go ahead.
void on_exit_requested(shell::Shell& app, AppState& state, const ExitTimings& timings = {});

}  // namespace app
