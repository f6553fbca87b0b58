// Record stream: connect, uncork, peek/drop fragments, wake the reader on new data.
#include "platform/audio/record_stream.hpp"

#include "platform/audio/format.hpp"
#include "platform/audio/loop.hpp"

namespace audio::pulse {

namespace {

bool stream_dead(pa_stream* s) {
    pa_stream_state_t st = pa_stream_get_state(s);
    return st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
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

}  // namespace

PulseRecordStream::PulseRecordStream(std::string source, pa_sample_spec spec, pa_channel_map map)
    : source_(std::move(source)),
      spec_(spec),
      map_(map),
      format_(stream_format(spec)),
      frame_bytes_(pa_frame_size(&spec)) {}

PulseRecordStream::~PulseRecordStream() {
    if (!stream_) return;
    LoopLock lock;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (!stream_dead(stream_)) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
}

void PulseRecordStream::on_state(pa_stream*, void* userdata) {
    static_cast<PulseRecordStream*>(userdata)->wake();
    Loop::instance().signal();
}

void PulseRecordStream::on_read(pa_stream*, size_t, void* userdata) {
    static_cast<PulseRecordStream*>(userdata)->wake();
}

void PulseRecordStream::wake() {
    {
        std::lock_guard lk(wake_mu_);
        woken_ = true;
    }
    wake_cv_.notify_one();
}

util::Status PulseRecordStream::initialize() {
    Loop& loop = Loop::instance();
    LoopLock lock;
    if (stream_) return util::err("stream already initialized");
    auto ctx = loop.context();
    if (!ctx) return util::err(ctx.error());
    stream_ = pa_stream_new(*ctx, "Tessivane capture", &spec_, &map_);
    if (!stream_) return util::err(loop.last_error());
    pa_stream_set_state_callback(stream_, on_state, this);
    pa_stream_set_read_callback(stream_, on_read, this);

    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(FRAGMENT_USEC, &spec_));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source_.c_str(), &attr, flags) < 0) {
        return util::err(loop.last_error());
    }
    bool settled = loop.wait_until(
        [&] { return pa_stream_get_state(stream_) == PA_STREAM_READY || stream_dead(stream_); },
        OPERATION_LIMIT);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) return {};
    if (!settled) return util::err("the sound server did not answer in time");
    return util::err(loop.last_error());
}

util::Status PulseRecordStream::cork(bool corked) {
    Loop& loop = Loop::instance();
    LoopLock lock;
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
        return util::err("stream is not connected");
    }
    CorkResult result;
    auto done = loop.await(pa_stream_cork(stream_, corked ? 1 : 0, on_cork, &result));
    if (!done) return done;
    if (!result.called || !result.success) return util::err(loop.last_error());
    return {};
}

util::Status PulseRecordStream::start() { return cork(false); }

util::Status PulseRecordStream::stop() { return cork(true); }

util::Result<Packet> PulseRecordStream::read() {
    const void* data = nullptr;
    size_t bytes = 0;
    {
        LoopLock lock;
        if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return util::err("stream is not connected");
        }
        if (pa_stream_peek(stream_, &data, &bytes) < 0) return util::err(Loop::instance().last_error());
        drop_owed_ = bytes > 0;
    }
    Packet p;
    if (bytes == 0) return p;
    p.data = static_cast<const uint8_t*>(data);
    p.frames = static_cast<uint32_t>(bytes / frame_bytes_);
    p.silent = is_exact_silence(format_, p.data, bytes);
    return p;
}

util::Status PulseRecordStream::release() {
    if (!drop_owed_) return {};
    LoopLock lock;
    drop_owed_ = false;
    if (!stream_ || pa_stream_drop(stream_) < 0) return util::err(Loop::instance().last_error());
    return {};
}

void PulseRecordStream::wait(std::chrono::milliseconds timeout) {
    std::unique_lock lk(wake_mu_);
    wake_cv_.wait_for(lk, timeout, [&] { return woken_; });
    woken_ = false;
}

bool PulseRecordStream::failed() const {
    LoopLock lock;
    return !stream_ || stream_dead(stream_);
}

}  // namespace audio::pulse
