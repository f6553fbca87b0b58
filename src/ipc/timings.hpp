// Every wait, interval and limit of the backend link and of backend process control, with the
// documented values as defaults. Tests shrink them through set_timings_for_testing before they
// start the client; they are not user settings.
#pragma once

#include <chrono>

namespace ipc {

using std::chrono::milliseconds;

struct Timings {
    // supervisor
    milliseconds backoff_initial{3000};
    milliseconds backoff_max{30000};
    milliseconds restart_wait_step{200};  // while IPC_RESTART_IN_PROGRESS is set
    milliseconds empty_url_wait{1000};
    milliseconds connect_limit{10000};  // connect + WebSocket handshake + auth together
    milliseconds link_down_notice{5000};  // no link answered for this long: the page is told
    // connection
    milliseconds read_idle{75000};
    milliseconds ping_interval{15000};
    milliseconds usage_interval{10000};
    milliseconds write_limit{10000};     // every single write
    milliseconds audio_queue_limit{5000};  // audio waiting for the writer; older chunks are dropped
    // commands and usage
    int send_command_checks = 600;
    milliseconds send_command_step{100};
    std::chrono::seconds audio_recent{5};
    // backend process control
    milliseconds kill_grace{5000};    // SIGTERM to SIGKILL, polled every kill_poll
    milliseconds kill_poll{100};
    milliseconds listen_probe{10000};  // new backend must accept TCP within this
    milliseconds listen_probe_step{200};
    // A restarted backend counts as restarted successfully once it has answered a connection
    // and is still up this long after its start.
    milliseconds restart_settle{30000};
    // Deaths of a backend that had answered, counted over this window towards the restart
    // failures, however long each life was.
    milliseconds death_window{600000};
};

Timings timings();
// A test hook: the program runs with the defaults. Set before the client and the backend start.
void set_timings_for_testing(Timings t);

}  // namespace ipc
