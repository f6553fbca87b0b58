// The capture session: the body of the device's capture thread. It records one device, converts
// and meters every fragment, sends chunks, keeps to the chosen output device or follows the
// default one, restarts a session that fails or stalls (no data at all, although the device should
// deliver), and backs off between failing sessions. A device that delivers zeros stays open.
#pragma once

#include "audio/chunk.hpp"
#include "platform/audio.hpp"
#include "util/channel.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace audio::stream {

// Pause after the 1st, 2nd, ... consecutive failed session; the last one repeats.
inline constexpr std::array<std::chrono::seconds, 5> RESTART_BACKOFF_SECS{
    std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(8),
    std::chrono::seconds(16), std::chrono::seconds(30)};

// The session's timings; tests may shrink them.
struct CaptureTimings {
    std::chrono::milliseconds poll_pause{5};  // after a failed read
    // After a read of 0 frames: the longest wait for the next fragment. The server wakes the
    // reader as soon as one arrives; half again the 20 ms fragment, so that a fragment a little
    // late (the server's timer, a busy machine) wakes the reader instead of an empty pass.
    std::chrono::milliseconds fragment_wait{30};
    // After a read of 0 frames from a resting stream: nothing comes until something plays, which
    // wakes the stream at once; the wait only paces the heartbeat and the default check.
    std::chrono::milliseconds rest_wait{250};
    std::chrono::milliseconds stall_time{8000};  // no data at all this long: the stall rule asks
    std::chrono::milliseconds default_check_period{3000};  // loopback only
    std::chrono::milliseconds switch_pause{200};
    // After a restart decided by the stall rule in a session that delivered audio; consecutive
    // restarts without audio wait as restart_backoff says instead.
    std::chrono::milliseconds rule_restart_pause{200};
    std::array<std::chrono::milliseconds, 5> restart_backoff{
        RESTART_BACKOFF_SECS[0], RESTART_BACKOFF_SECS[1], RESTART_BACKOFF_SECS[2],
        RESTART_BACKOFF_SECS[3], RESTART_BACKOFF_SECS[4]};
    std::chrono::milliseconds healthy_session{30000};  // a session this long resets the count
    std::chrono::milliseconds start_pause{50};         // CaptureStream::start
    std::chrono::milliseconds device_wait{1000};       // between looks for a device while none exists
};

// Packet counts of the silence rules.
inline constexpr uint32_t SILENT_WARNING_PACKETS = 600;
inline constexpr uint32_t SWITCH_SILENT_PACKETS = 200;
inline constexpr uint64_t DEBUG_LINE_PACING = 250;
// Consecutive failed reads that end a session (about half a second of 5 ms retries).
inline constexpr uint32_t READ_FAILURE_LIMIT = 100;

// Time as the session sees it; tests substitute a manual clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep(std::chrono::milliseconds d) = 0;
};
// The real clock.
Clock& steady_clock_source();

// What the session needs from the rest of the system.
struct CaptureDeps {
    std::shared_ptr<Backend> backend = pulse_backend();
    Clock* clock = &steady_clock_source();
    CaptureTimings timings{};
    // Starts the device's capture thread; throws std::system_error, as std::thread does, when the
    // system cannot create it.
    std::function<std::thread(std::function<void()>)> start_thread = default_start_thread;

    static std::thread default_start_thread(std::function<void()> body);
};

// The parameters of the device's capture thread.
struct CaptureParams {
    util::Sender<AudioChunk> chunks;
    std::string device_id;
    uint32_t sample_rate = 48000;  // carried, not used
    uint16_t channels = 2;         // carried, not used
    uint16_t target_channels = 2;
    bool loopback = true;
    // Loopback: the output device the settings name, kept while it exists; empty: the default
    // output device is followed.
    std::string chosen_device;
};

struct SessionOutcome {
    enum class Kind {
        Stop,          // the chunk channel's receiver is gone: the thread ends
        SwitchDevice,  // go on with `device`
        Retry,         // the session failed: back off
        Restart,       // the stall rule ended the session: a brief pause after audio, the
                       // back-off after repeated restarts without audio
    };
    Kind kind;
    std::string device;
    bool audible = false;  // the session delivered at least one audible packet
};

// What the loop carries from one session to the next, so that repeated restarts of a device that
// delivers nothing stay quiet in the log: a reopen of the same device after such a restart
// writes its opening line and an unchanged format line no more.
struct Reopen {
    bool quiet = false;  // the last session ended by a rule restart without audio
    std::string device;
    std::string format_line;
};

// The thread body: sessions one after another until Stop.
void capture_loop(CaptureParams params, CaptureDeps deps);

// One session on params.device_id; `reopen` (optional) is read and updated.
SessionOutcome run_capture_session(CaptureParams& params, const CaptureDeps& deps, Reopen* reopen = nullptr);

// True asks for a restart: always for a capture device; for an output device when other
// programs play on it (or when that cannot be queried). Each decision is logged.
bool count_active_render_sessions(Backend& backend, const std::string& endpoint,
                                  const std::string& display_name, const std::string& reason,
                                  bool loopback);

}  // namespace audio::stream
