// Record stream on a private connection: connect, uncork, peek/drop fragments, wait for the next.
#include "platform/audio/record_stream.hpp"

#include "platform/audio/format.hpp"
#include "platform/audio/loop.hpp"

#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace audio::pulse {

namespace {

bool stream_dead(pa_stream* s) {
    pa_stream_state_t st = pa_stream_get_state(s);
    return st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
}

bool context_dead(pa_context* c) {
    pa_context_state_t st = pa_context_get_state(c);
    return st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED;
}

struct CorkResult {
    bool called = false;
    int success = 0;
};

void on_cork(pa_stream*, int success, void* userdata) {
    auto* r = static_cast<CorkResult*>(userdata);
    r->called = true;
    r->success = success;
}

// An operation whose answer nobody waits for.
void let_go(pa_operation* op) {
    if (op) pa_operation_unref(op);
}

}  // namespace

bool plays_for_others(const pa_sink_input_info& input, uint32_t sink) {
    if (input.sink != sink || input.corked) return false;
    const char* pid = pa_proplist_gets(input.proplist, PA_PROP_APPLICATION_PROCESS_ID);
    return !(pid && std::strtol(pid, nullptr, 10) == static_cast<long>(getpid()));
}

PulseRecordStream::PulseRecordStream(std::string source, pa_sample_spec spec, pa_channel_map map,
                                     uint32_t rest_sink)
    : source_(std::move(source)),
      spec_(spec),
      map_(map),
      format_(stream_format(spec)),
      frame_bytes_(pa_frame_size(&spec)),
      pieces_(pa_usec_to_bytes(SLIVER_MAX_USEC, &spec), SLIVER_HOLD_LIMIT),
      rest_sink_(rest_sink) {}

PulseRecordStream::~PulseRecordStream() {
    if (asking_op_) {
        pa_operation_cancel(asking_op_);
        pa_operation_unref(asking_op_);
    }
    if (ctx_) pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
    if (stream_) {
        if (!stream_dead(stream_)) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    if (ctx_) {
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
    }
    if (loop_) pa_mainloop_free(loop_);
}

std::string PulseRecordStream::error() const {
    if (!ctx_) return "no connection to the sound server";
    return error_text(pa_context_errno(ctx_));
}

int PulseRecordStream::iterate(std::chrono::microseconds timeout) {
    if (pa_mainloop_prepare(loop_, static_cast<int>(timeout.count())) < 0) return -1;
    if (pa_mainloop_poll(loop_) < 0) return -1;
    return pa_mainloop_dispatch(loop_);
}

bool PulseRecordStream::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (context_dead(ctx_)) return false;
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        iterate(left);
    }
    return true;
}

util::Status PulseRecordStream::initialize() {
    if (loop_) return util::err("stream already initialized");
    loop_ = pa_mainloop_new();
    if (!loop_) return util::err("could not create a main loop");
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tessivane");
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "com.tessivane.desktop");
    ctx_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Tessivane capture", props);
    pa_proplist_free(props);
    if (!ctx_) return util::err("could not create a sound server context");
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return util::err(error());
    if (!run_until([&] { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }, CONNECT_LIMIT)) {
        return util::err(context_dead(ctx_) ? error() : "connection to the sound server timed out");
    }

    stream_ = pa_stream_new(ctx_, "Tessivane capture", &spec_, &map_);
    if (!stream_) return util::err(error());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(REQUESTED_FRAGSIZE_USEC, &spec_));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) return util::err(error());
    bool ready = run_until(
        [&] { return pa_stream_get_state(stream_) == PA_STREAM_READY || stream_dead(stream_); },
        OPERATION_LIMIT);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) {
        watch_playing();
        return {};
    }
    return util::err(ready || stream_dead(stream_) ? error() : "the sound server did not answer in time");
}

util::Status PulseRecordStream::cork(bool corked) {
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
        return util::err("stream is not connected");
    }
    CorkResult result;
    pa_operation* op = pa_stream_cork(stream_, corked ? 1 : 0, on_cork, &result);
    if (!op) return util::err(error());
    bool done = run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; },
                          OPERATION_LIMIT);
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!done) return util::err(context_dead(ctx_) ? error() : "the sound server did not answer in time");
    if (!result.called || !result.success) return util::err(error());
    return {};
}

util::Status PulseRecordStream::start() {
    resting_ = false;
    silent_since_.reset();
    return cork(false);
}

util::Status PulseRecordStream::stop() {
    pieces_.clear();
    resting_ = false;
    return cork(true);
}

void PulseRecordStream::watch_playing() {
    if (rest_sink_ == PA_INVALID_INDEX) return;
    pa_context_set_subscribe_callback(ctx_, &PulseRecordStream::on_event, this);
    let_go(pa_context_subscribe(
        ctx_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK_INPUT | PA_SUBSCRIPTION_MASK_CLIENT),
        nullptr, nullptr));
    ask_playing();
}

void PulseRecordStream::ask_playing() {
    if (asking_op_) {
        ask_again_ = true;
        return;
    }
    counted_ = 0;
    asking_op_ = pa_context_get_sink_input_info_list(ctx_, &PulseRecordStream::on_sink_input, this);
    if (!asking_op_) {
        playing_ = Playing::unknown;  // the connection is failing; the reads say so
        wake();
    }
}

void PulseRecordStream::on_sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    if (eol == 0) {
        if (info && plays_for_others(*info, self->rest_sink_)) ++self->counted_;
        return;
    }
    pa_operation_unref(std::exchange(self->asking_op_, nullptr));
    self->playing_ = eol < 0 ? Playing::unknown : self->counted_ > 0 ? Playing::yes : Playing::no;
    if (self->playing_ != Playing::no) self->wake();
    if (std::exchange(self->ask_again_, false)) self->ask_playing();
}

void PulseRecordStream::on_event(pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata) {
    auto* self = static_cast<PulseRecordStream*>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    // A program that connects may be about to play, and a stream that appears or changes (uncorks,
    // moves here) too: the stream wakes before the answer, so the first sound is read as well; it
    // rests again once the answer and the silence allow. A connecting program gives the most time.
    if (facility == PA_SUBSCRIPTION_EVENT_CLIENT) {
        if (!removed) self->wake();
        return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if (!removed) self->wake();
    self->ask_playing();
}

void PulseRecordStream::wake() {
    silent_since_.reset();
    if (!resting_) return;
    resting_ = false;
    let_go(pa_stream_cork(stream_, 0, nullptr, nullptr));
}

void PulseRecordStream::note_read(const Packet& packet, std::chrono::steady_clock::time_point now) {
    if (rest_sink_ == PA_INVALID_INDEX || resting_) return;
    if (packet.frames > 0) {
        if (!packet.data || !packet.silent) {
            silent_since_.reset();
        } else if (!silent_since_) {
            silent_since_ = now;
        }
        return;
    }
    // Nothing queued: everything the server sent before is read, none of it sound.
    if (playing_ == Playing::no && silent_since_ && now - *silent_since_ >= REST_AFTER && !pieces_.holding()) {
        resting_ = true;
        let_go(pa_stream_cork(stream_, 1, nullptr, nullptr));
    }
}

util::Result<Packet> PulseRecordStream::read() {
    auto packet = take();
    if (packet) note_read(*packet, std::chrono::steady_clock::now());
    return packet;
}

util::Result<Packet> PulseRecordStream::take() {
    // Fragments are taken in by wait(); a read only looks at what is queued (and fails with a
    // bad state once the stream is dead).
    if (!stream_) return util::err("stream is not connected");
    const void* data = nullptr;
    size_t bytes = 0;
    if (pa_stream_peek(stream_, &data, &bytes) < 0) return util::err(error());
    drop_owed_ = false;
    if (bytes == 0) {
        if (pieces_.flush_if_due(std::chrono::steady_clock::now())) return joined_packet();
        return Packet{};
    }
    if (!data) {
        // A hole: the sliver before it goes out first, the hole stays queued for the next read.
        if (pieces_.flush()) return joined_packet();
        drop_owed_ = true;
        Packet p;
        p.frames = static_cast<uint32_t>(bytes / frame_bytes_);
        return p;
    }
    // The server cuts what its source posted at the fragment size and sends the remainder
    // right behind it; take in what has arrived meanwhile, without waiting, and hand the
    // pieces out as one packet instead of a fragment and a sliver of a few frames.
    for (int i = 0; i < JOIN_DISPATCH_LIMIT && iterate(std::chrono::microseconds(0)) > 0; ++i) {
    }
    if (pieces_.must_join(bytes, pa_stream_readable_size(stream_))) return joined(data, bytes);
    drop_owed_ = true;
    Packet p;
    p.data = static_cast<const uint8_t*>(data);
    p.frames = static_cast<uint32_t>(bytes / frame_bytes_);
    p.silent = is_exact_silence(format_, p.data, bytes);
    return p;
}

Packet PulseRecordStream::joined_packet() const {
    const auto& bytes = pieces_.packet();
    Packet p;
    p.data = bytes.data();
    p.frames = static_cast<uint32_t>(bytes.size() / frame_bytes_);
    p.silent = is_exact_silence(format_, p.data, bytes.size());
    return p;
}

util::Result<Packet> PulseRecordStream::joined(const void* data, size_t bytes) {
    pieces_.begin();
    for (;;) {
        pieces_.append(static_cast<const uint8_t*>(data), bytes);
        if (pa_stream_drop(stream_) < 0) return util::err(error());
        if (pa_stream_peek(stream_, &data, &bytes) < 0) return util::err(error());
        // A hole is left for the next read.
        if (bytes == 0 || !data) break;
    }
    // A sliver on its own waits for the next fragment, a fragment's time at most.
    if (pieces_.finish(std::chrono::steady_clock::now())) return joined_packet();
    return Packet{};
}

util::Status PulseRecordStream::release() {
    if (!drop_owed_) return {};
    drop_owed_ = false;
    if (pa_stream_drop(stream_) < 0) return util::err(error());
    return {};
}

void PulseRecordStream::wait(std::chrono::milliseconds timeout) {
    // Only the loop fills the queue, so after an empty read there is nothing to look at first.
    // A held sliver goes out by its time even when no fragment comes.
    if (loop_) iterate(pieces_.wait_limit(std::chrono::steady_clock::now(), timeout));
}

bool PulseRecordStream::failed() const {
    return !stream_ || stream_dead(stream_) || !ctx_ || context_dead(ctx_);
}

}  // namespace audio::pulse
