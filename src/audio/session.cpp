// The capture session loop and one session's packet loop.
#include "audio/session.hpp"

#include "audio/convert.hpp"
#include "audio/devices.hpp"
#include "audio/published.hpp"
#include "audio/text.hpp"
#include "config/log.hpp"
#include "util/log_text.hpp"
#include "util/thread_name.hpp"

#include <algorithm>
#include <optional>
#include <thread>

namespace audio::stream {

namespace {

using Kind = SessionOutcome::Kind;
using std::chrono::steady_clock;

// Keeps one device recorded for as long as somebody takes the chunks. capture_loop runs sessions
// one after another; run_capture_session opens and starts a stream, and packet_loop reads, meters,
// publishes and sends until something ends the session. The reason comes back as a SessionOutcome,
// and only capture_loop acts on it, by changing the device, pausing or returning. The capture
// parameters are passed by reference through all sessions, so the chunk channel survives every
// reopening.
void info(const std::string& message) { config::log_info("AUDIO", message); }
void debug(const std::string& message) { config::log_debug("AUDIO", message); }

uint64_t unix_now_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 would wrap to a huge unsigned number; it reads as 0 instead.
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

double seconds(steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A delay as the log shows it: whole seconds plainly ("2"), anything shorter with its fraction.
std::string delay_text(std::chrono::milliseconds d) {
    // 2000 ms gives "2" and 1500 ms gives "1.5".
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000);
    return strf("%g", static_cast<double>(d.count()) / 1000.0);
}

// Stops at the maximum, since a wrap to 0 would make a long run of failures look like a fresh
// start.
uint32_t saturating_inc(uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

// A device id or name from the sound server, as a log line shows it.
std::string safe(const std::string& text) { return util::log_safe(text); }

// Why loopback capture moves from the current device to `wanted`; at_start: before the session
// opened anything.
std::string move_line(const CaptureParams& p, const std::string& wanted, bool at_start) {
    const std::string from = safe(p.device_id);
    const std::string to = safe(wanted);
    // The order of the tests matters. With A chosen, moving from B to A reports A as available
    // again, and moving from A to B reports A as missing. A move between two other devices, or
    // with nothing chosen, falls through to the wording about the default.
    if (!p.chosen_device.empty() && wanted == p.chosen_device) {
        return strf("saved output device '%s' is available again; switching from '%s'", to.c_str(),
                    from.c_str());
    }
    if (!p.chosen_device.empty() && p.device_id == p.chosen_device) {
        return strf("saved output device '%s' is not available; following the default '%s'",
                    from.c_str(), to.c_str());
    }
    if (at_start) {
        return strf("configured loopback device '%s' is not current default '%s'; switching",
                    from.c_str(), to.c_str());
    }
    return strf("default output device changed from '%s' to '%s'", from.c_str(), to.c_str());
}

// Time and sleeping go through the Clock interface, so the loops below depend on CaptureDeps
// rather than on real time.
class SteadyClock final : public Clock {
public:
    steady_clock::time_point now() override { return steady_clock::now(); }
    void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// Ends the session after a rule or error: the client is stopped, a failure of that is ignored.
SessionOutcome stop_and(RecordStream& stream, SessionOutcome outcome) {
    (void)stream.stop();
    return outcome;
}

SessionOutcome packet_loop(CaptureParams& p, const CaptureDeps& d, RecordStream& stream,
                           const std::string& display_name, bool& heard) {
    Backend& backend = *d.backend;
    Clock& clock = *d.clock;
    const CaptureTimings& t = d.timings;
    const StreamFormat& format = stream.format();
    const std::string display = safe(display_name);

    // Starts as silent, so a session that opens in silence logs no change and the first audible
    // packet does.
    bool silent_state = true;
    uint32_t silent_count = 0;
    // The last read that brought frames (zeros count: the device delivers) or found the stream
    // resting, or the session's start.
    steady_clock::time_point last_data = clock.now();
    steady_clock::time_point last_default_check = clock.now();
    uint64_t packet_count = 0;
    uint32_t read_failures = 0;

    for (;;) {
        auto read = stream.read();
        if (!read) {
            info(strf("GetBuffer failed: hr=%s device='%s'; capture thread will retry",
                      read.error().c_str(), display.c_str()));
            read_failures = saturating_inc(read_failures);
            // A stream that reports itself failed is given up at once; other read errors are
            // tolerated until READ_FAILURE_LIMIT of them come in a row, as one good read resets
            // the count.
            if (stream.failed() || read_failures >= READ_FAILURE_LIMIT) return {Kind::Retry, {}};
            clock.sleep(t.poll_pause);
            continue;
        }
        read_failures = 0;
        const Packet packet = *read;

        ++packet_count;
        const bool silenced = packet.frames > 0 && packet.silent;
        // The remainder 1 picks the very first packet of a session, then one in every
        // DEBUG_LINE_PACING.
        const bool paced = packet_count % DEBUG_LINE_PACING == 1;
        if (paced) {
            debug(strf("GetBuffer frames=%u flags=%u data_null=%s is_silent=%s", packet.frames,
                       packet.silent ? 2u : 0u, yes_no(packet.data == nullptr), yes_no(silenced)));
        }

        std::vector<float> samples;
        // Samples stay empty for an empty poll, a packet flagged silent or one without data.
        // Everything below relies on that: the meter reads 0, the packet counts as silent and no
        // chunk is sent.
        if (packet.frames > 0 && packet.data && !silenced) {
            samples = convert_packet(format, packet.data, packet.frames);
        }

        const Meter m = meter(samples);
        // An empty poll between two fragments keeps the level of the last one; otherwise a meter
        // that samples the level would read 0 almost every time while sound plays.
        if (packet.frames > 0) store_peak_level(m.peak);
        if (paced) {
            debug(strf("captured %zu samples peak=%.4f (%.1f dBFS) rms=%.4f first=%.4f", samples.size(),
                       m.peak, m.dbfs(), m.rms, m.first));
        }

        const bool silent = is_silent(samples, m);
        // Only packets with frames decide the audible/silent line: an empty poll between two
        // fragments of sound is not a change.
        if (packet.frames > 0 && silent != silent_state) {
            info(strf("capture %s (frames=%u peak=%.4f rms=%.4f)", silent ? "went silent" : "audible",
                      packet.frames, m.peak, m.rms));
            silent_state = silent;
        }

        const uint64_t now_secs = unix_now_secs();
        // Reached after each successful read, even one without frames, so the heartbeat shows that
        // the device answers, not that sound plays.
        CAPTURE_HEARTBEAT_SECS.store(now_secs, std::memory_order_relaxed);
        if (!silent) {
            heard = true;
            CAPTURE_LAST_AUDIBLE_SECS.store(now_secs, std::memory_order_relaxed);
            silent_count = 0;
        } else {
            // Gives the time of last sound a starting point when nothing has been heard yet; later
            // silent packets leave it alone.
            if (CAPTURE_LAST_AUDIBLE_SECS.load(std::memory_order_relaxed) == 0) {
                CAPTURE_LAST_AUDIBLE_SECS.store(now_secs, std::memory_order_relaxed);
            }
            // Empty polls count here too, so this is a number of silent reads rather than a
            // measure of elapsed time.
            silent_count = saturating_inc(silent_count);
            if (silent_count % SILENT_WARNING_PACKETS == 0) {
                info(strf("warning: %u consecutive silent packets from '%s'; audio may be playing on a "
                          "different output device or the device is silent",
                          silent_count, display.c_str()));
            }
        }

        if (packet.frames > 0 || stream.resting()) {
            // A resting stream is expected to bring nothing, so it keeps pushing the stall
            // deadline ahead. Otherwise only packets with frames do, even if they hold zeros.
            last_data = clock.now();
        } else if (auto stalled = clock.now() - last_data; stalled >= t.stall_time) {
            std::string reason = strf("no data for %.1fs", seconds(stalled));
            // True means the silence cannot be explained by an idle output, so the session is
            // reopened. False leaves the stream open and the stall time starts over.
            if (count_active_render_sessions(backend, p.device_id, display, reason, p.loopback)) {
                return stop_and(stream, {Kind::Restart, {}});
            }
            last_data = clock.now();  // asked again a stall time later
        }

        if (p.loopback && clock.now() - last_default_check >= t.default_check_period) {
            // Set before the query, so a failed one is also repeated only after a full period and
            // not on the next read.
            last_default_check = clock.now();
            auto wanted = capture_device(true, p.chosen_device, backend);
            if (!wanted) {
                info("unable to query default output device");
            } else if (*wanted != p.device_id) {
                info(move_line(p, *wanted, false));
                // A resting stream is silent with nothing playing: a switch loses nothing.
                if (silent_count >= SWITCH_SILENT_PACKETS || stream.resting()) {
                    return stop_and(stream, {Kind::SwitchDevice, *wanted});
                }
            }
        }

        // The packet's memory goes back to the stream here. This is possible before sending
        // because convert_packet has already copied the samples, and packet.data must not be read
        // below this point.
        if (auto released = stream.release(); !released) {
            info(strf("ReleaseBuffer failed: %s; restarting capture session", released.error().c_str()));
            return stop_and(stream, {Kind::Retry, {}});
        }

        if (!samples.empty()) {
            uint16_t channels = format.channels;
            // Only the channel count changes with the mix-down; the sample rate sent is the
            // device's own, whatever rate was requested.
            if (p.target_channels == 1 && format.channels >= 2) {
                samples = mix_down_mono(samples, format.channels);
                channels = 1;
            }
            if (!p.chunks.send(AudioChunk{std::move(samples), format.sample_rate, channels})) {
                // A failed send means the receiver is gone. If stopping fails as well, the outcome
                // is Retry, and capture_loop still ends after its pause because it finds the
                // channel closed.
                return stream.stop() ? SessionOutcome{Kind::Stop, {}} : SessionOutcome{Kind::Retry, {}};
            }
        } else if (!p.chunks.is_open()) {
            // Silence and empty polls send nothing: the consumer's end is looked at here, so a
            // capture whose receiver is gone ends while nothing plays as well.
            return stream.stop() ? SessionOutcome{Kind::Stop, {}} : SessionOutcome{Kind::Retry, {}};
        }

        // After a packet with frames the next read follows at once, so a backlog is drained
        // without pauses; only an empty poll waits, which also keeps this loop from spinning.
        if (packet.frames == 0) stream.wait(stream.resting() ? t.rest_wait : t.fragment_wait);
    }
}

}  // namespace

Clock& steady_clock_source() {
    // A function-local static is initialised once even when several threads arrive together, and
    // the reference stays valid until the program exits.
    static SteadyClock clock;
    return clock;
}

std::thread CaptureDeps::default_start_thread(std::function<void()> body) {
    // std::thread throws std::system_error when no thread can be created; spawn_capture_thread
    // catches it and turns it into a failed status.
    return std::thread([body = std::move(body)] {
        util::name_this_thread("capture");
        body();
    });
}

// Despite its name, the result is a decision: true asks for a restart, false says the device is
// merely idle. Only loopback can be idle this way, because an output with no active playback has
// nothing to record. A microphone that stops delivering is restarted without a query, and so is a
// loopback device whose query fails.
bool count_active_render_sessions(Backend& backend, const std::string& endpoint,
                                  const std::string& display_name, const std::string& reason,
                                  bool loopback) {
    if (!loopback) {
        info(strf("%s on '%s': restarting capture session", reason.c_str(), display_name.c_str()));
        return true;
    }
    auto count = backend.active_render_sessions(endpoint);
    if (!count) {
        info(strf("%s on '%s' and session query failed; falling back to restart", reason.c_str(),
                  display_name.c_str()));
        return true;
    }
    if (*count == 0) {
        info(strf("%s on '%s', but endpoint has 0 active render sessions: idle, not restarting",
                  reason.c_str(), display_name.c_str()));
        return false;
    }
    info(strf("%s on '%s' with %u active render session(s): restarting capture session",
              reason.c_str(), display_name.c_str(), *count));
    return true;
}

SessionOutcome run_capture_session(CaptureParams& p, const CaptureDeps& d, Reopen* reopen) {
    Backend& backend = *d.backend;
    const std::string& id = p.device_id;
    // Silences the repeated opening lines only while the same device is being reopened after a
    // restart that heard nothing; another device is logged in full.
    const bool quiet = reopen && reopen->quiet && reopen->device == id;
    std::string display = device_friendly_name(id, backend).value_or("unknown");
    if (!quiet) {
        info(strf("opening capture device: id=%s name=%s loopback=%s", safe(id).c_str(),
                  safe(display).c_str(), yes_no(p.loopback)));
    }

    if (p.loopback) {
        // Asked before opening, so a session does not start on a device that the first periodic
        // check would leave again. When there is no answer, the current device is tried anyway.
        auto wanted = capture_device(true, p.chosen_device, backend);
        if (wanted && *wanted != id) {
            info(move_line(p, *wanted, true));
            return {Kind::SwitchDevice, *wanted};
        }
    }

    auto opened = backend.open(id, p.loopback);
    if (!opened) return {Kind::Retry, {}};
    // The stream belongs to opened, which therefore has to live until packet_loop has returned.
    RecordStream& stream = **opened;
    const StreamFormat& f = stream.format();
    std::string format_line = strf("capture format: %uHz %uch %u-bit tag=%u float=%s subfmt=%s", f.sample_rate,
                                   unsigned{f.channels}, unsigned{f.bits_per_sample}, unsigned{f.format_tag},
                                   yes_no(f.is_float), f.subformat.c_str());
    // A quiet reopening still logs the format if it differs from the last one. quiet implies that
    // reopen is not null, so the comparison is reached only with a valid pointer.
    if (!quiet || reopen->format_line != format_line) info(format_line);
    if (reopen) {
        reopen->device = id;
        reopen->format_line = std::move(format_line);
    }

    if (auto st = stream.initialize(); !st) {
        info(strf("Initialize failed: hr=%s device='%s'", st.error().c_str(), safe(id).c_str()));
        return {Kind::Retry, {}};
    }
    if (auto st = stream.start(); !st) {
        info(strf("Start failed: hr=%s device='%s'", st.error().c_str(), safe(id).c_str()));
        return {Kind::Retry, {}};
    }
    display = device_friendly_name(id, backend).value_or("unknown");
    bool heard = false;
    SessionOutcome outcome = packet_loop(p, d, stream, display, heard);
    // Filled in here once, so the many returns in packet_loop need not each carry it; capture_loop
    // uses it to tell a useful session from a fruitless one.
    outcome.audible = heard;
    return outcome;
}

void capture_loop(CaptureParams p, CaptureDeps d) {
    Clock& clock = *d.clock;
    const CaptureTimings& t = d.timings;
    uint32_t failures = 0;
    uint32_t quiet_restarts = 0;  // consecutive rule restarts of sessions that heard nothing
    Reopen reopen;
    // After a pause between sessions: nobody takes the chunks any more, the thread ends.
    while (p.chunks.is_open()) {
        const auto session_start = clock.now();
        SessionOutcome outcome = run_capture_session(p, d, &reopen);
        // Judged by how long the session lasted, not by how it ended: one that ran for
        // healthy_session clears earlier failures before the next delay is chosen.
        const bool healthy = clock.now() - session_start >= t.healthy_session;
        // Any other outcome, or a restart after sound was heard, sets the count back to 0.
        quiet_restarts = outcome.kind == Kind::Restart && !outcome.audible ? saturating_inc(quiet_restarts) : 0;
        reopen.quiet = quiet_restarts > 0;
        switch (outcome.kind) {
            case Kind::Stop:
                return;
            case Kind::SwitchDevice:
                info(strf("switching capture device from '%s' to '%s' due to zero-frame fallback",
                          safe(p.device_id).c_str(), safe(outcome.device).c_str()));
                // The change is made here, between sessions, since packet_loop and its log lines
                // use p.device_id as the device being recorded.
                p.device_id = outcome.device;
                clock.sleep(t.switch_pause);
                failures = 0;
                break;
            case Kind::Restart:
                if (healthy) failures = 0;
                // A restart after sound uses the short rule pause. Fruitless ones back off: the
                // first takes restart_backoff[0], the second [1], and the fifth and all later ones
                // stay at [4].
                clock.sleep(quiet_restarts == 0 ? t.rule_restart_pause
                                                : t.restart_backoff[std::min<uint32_t>(quiet_restarts - 1, 4)]);
                break;
            case Kind::Retry: {
                if (healthy) failures = 0;
                // The delay is picked before the count goes up, so the first error uses entry 0
                // while the log already says 1 consecutive error. From the fifth on, the index
                // stays at 4.
                auto delay = t.restart_backoff[std::min<uint32_t>(failures, 4)];
                failures = saturating_inc(failures);
                info(strf("capture session ended with error; retrying in %ss (consecutive errors: %u)",
                          delay_text(delay).c_str(), failures));
                clock.sleep(delay);
                break;
            }
        }
    }
}

}  // namespace audio::stream
