// The PulseAudio backend: sinks are output devices, sources that are not monitors are input
// devices, loopback records a sink's monitor, playing streams are the sink's sink inputs.
#include "platform/audio.hpp"

#include "platform/audio/format.hpp"
#include "platform/audio/loop.hpp"
#include "platform/audio/record_stream.hpp"

namespace audio {

namespace {

using pulse::Loop;
using pulse::LoopLock;

// Answers questions about devices, defaults and playing streams by querying the PulseAudio server.
// Each query passes through run, which holds the loop lock, gets a connected context, starts the
// operation and waits for it to end. Meanwhile the callbacks copy what the server reports into a
// struct or vector on the querying method's stack, reached through userdata. Strings are copied
// because the server's structures are valid only during the callback, and a null string becomes an
// empty one.
std::string text_or_empty(const char* s) { return s ? std::string(s) : std::string(); }

// What a by-name lookup of a sink or source found.
struct DeviceFacts {
    // Stays false both for an unknown name and for a failed query; callers can't tell the two
    // apart.
    bool found = false;
    uint32_t index = PA_INVALID_INDEX;
    std::string description;
    // For a sink this is its monitor source, for a source its own name.
    std::string record_source;  // the source a record stream on this device reads
    bool monitor = false;       // a source that is a sink's monitor
    pa_sample_spec spec{};
    pa_channel_map map{};
};

void on_sink_facts(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
    // The library calls this once per entry with eol 0, then once more without an entry, eol being
    // positive at the end of the list and negative on an error.
    if (eol != 0 || !i) return;
    auto* f = static_cast<DeviceFacts*>(userdata);
    f->found = true;
    f->index = i->index;
    f->description = text_or_empty(i->description);
    f->record_source = text_or_empty(i->monitor_source_name);
    f->spec = i->sample_spec;
    f->map = i->channel_map;
}

void on_source_facts(pa_context*, const pa_source_info* i, int eol, void* userdata) {
    if (eol != 0 || !i) return;
    auto* f = static_cast<DeviceFacts*>(userdata);
    f->found = true;
    f->index = i->index;
    f->description = text_or_empty(i->description);
    f->record_source = text_or_empty(i->name);
    // PA_INVALID_INDEX here means that the source belongs to no sink, so it is a real input.
    f->monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    f->spec = i->sample_spec;
    f->map = i->channel_map;
}

void on_sink_list(pa_context*, const pa_sink_info* i, int eol, void* userdata) {
    if (eol != 0 || !i) return;
    static_cast<std::vector<DeviceInfo>*>(userdata)->push_back(
        {text_or_empty(i->name), text_or_empty(i->description)});
}

void on_source_list(pa_context*, const pa_source_info* i, int eol, void* userdata) {
    // Monitors are dropped here, which is what lets default_input take the first entry of this
    // list without checking it.
    if (eol != 0 || !i || i->monitor_of_sink != PA_INVALID_INDEX) return;
    static_cast<std::vector<DeviceInfo>*>(userdata)->push_back(
        {text_or_empty(i->name), text_or_empty(i->description)});
}

// Both names stay empty when the query fails or the server has no default.
struct Defaults {
    std::string sink;
    std::string source;
};

void on_server_info(pa_context*, const pa_server_info* i, void* userdata) {
    if (!i) return;
    auto* d = static_cast<Defaults*>(userdata);
    d->sink = text_or_empty(i->default_sink_name);
    d->source = text_or_empty(i->default_source_name);
}

struct SinkInputCount {
    // Set by the caller before the query starts; the callback compares every sink input with it.
    uint32_t sink = PA_INVALID_INDEX;
    uint32_t count = 0;
};

void on_sink_input(pa_context*, const pa_sink_input_info* i, int eol, void* userdata) {
    if (eol != 0 || !i) return;
    auto* c = static_cast<SinkInputCount*>(userdata);
    if (pulse::plays_for_others(*i, c->sink)) ++c->count;
}

class PulseBackend final : public Backend {
public:
    util::Result<std::vector<DeviceInfo>> outputs() override {
        std::vector<DeviceInfo> out;
        auto st = run([&](pa_context* c) { return pa_context_get_sink_info_list(c, on_sink_list, &out); });
        // An error discards whatever entries had already arrived, so a caller never gets a partial
        // list.
        if (!st) return util::err(st.error());
        return out;
    }

    util::Result<std::vector<DeviceInfo>> inputs() override {
        std::vector<DeviceInfo> out;
        auto st =
            run([&](pa_context* c) { return pa_context_get_source_info_list(c, on_source_list, &out); });
        if (!st) return util::err(st.error());
        return out;
    }

    std::optional<std::string> default_output() override { return nonempty(defaults().sink); }

    // Never a monitor: without a microphone the server makes a sink's monitor its default source,
    // which would record the computer's playback. Then the first input device stands in, if any.
    std::optional<std::string> default_input() override {
        std::string source = defaults().source;
        // A failed lookup leaves monitor false, so the default's name is still returned; only a
        // source known to be a monitor is replaced.
        if (!source.empty() && !source_facts(source).monitor) return source;
        auto list = inputs();
        if (!list || list->empty()) return std::nullopt;
        return list->front().id;
    }

    std::optional<std::string> friendly_name(const std::string& id) override {
        // Sinks are tried first, so an id that names both a sink and a source gets the sink's
        // description.
        DeviceFacts f = sink_facts(id);
        if (!f.found) f = source_facts(id);
        if (!f.found) return std::nullopt;
        return nonempty(f.description);
    }

    util::Result<std::unique_ptr<RecordStream>> open(const std::string& id, bool loopback) override {
        // The flag decides which kind of device is searched: a source's id with loopback set is
        // looked up among sinks and normally ends in the error below.
        DeviceFacts f = loopback ? sink_facts(id) : source_facts(id);
        if (!f.found || f.record_source.empty()) return util::err("no such device: " + id);
        pa_sample_spec spec = f.spec;
        // Only the sample format may change; rate and channels stay the device's. A big-endian
        // 16-bit device at 48000 Hz is recorded as 32-bit little-endian float at 48000 Hz.
        spec.format = pulse::record_sample_format(spec.format);
        if (!pa_sample_spec_valid(&spec)) return util::err("device has no usable format: " + id);
        // The sink's index goes along for loopback only; PA_INVALID_INDEX marks a plain input.
        std::unique_ptr<RecordStream> s =
            std::make_unique<pulse::PulseRecordStream>(f.record_source, spec, f.map,
                                                       loopback ? f.index : PA_INVALID_INDEX);
        return s;
    }

    util::Result<uint32_t> active_render_sessions(const std::string& output_id) override {
        // Sink inputs refer to their sink by index, so the name has to be resolved before they can
        // be counted.
        DeviceFacts f = sink_facts(output_id);
        if (!f.found) return util::err("no such output device: " + output_id);
        SinkInputCount count{f.index};
        auto st = run(
            [&](pa_context* c) { return pa_context_get_sink_input_info_list(c, on_sink_input, &count); });
        if (!st) return util::err(st.error());
        return count.count;
    }

private:
    // Runs one server query under the loop lock and waits for it.
    template <typename F>
    util::Status run(F&& start) {
        // Held from getting the context to the end of the wait, as the library requires for calls
        // from outside the loop's thread. The wait itself releases it, which lets the callbacks
        // run.
        LoopLock lock;
        auto ctx = Loop::instance().context();
        if (!ctx) return util::err(ctx.error());
        // The callbacks write to the caller's locals, so this must not return while the operation
        // could still call them; await cancels one that did not finish.
        return Loop::instance().await(start(*ctx));
    }

    static std::optional<std::string> nonempty(std::string s) {
        if (s.empty()) return std::nullopt;
        return s;
    }

    Defaults defaults() {
        // The query's status is ignored: a failure reads as having no defaults.
        Defaults d;
        (void)run([&](pa_context* c) { return pa_context_get_server_info(c, on_server_info, &d); });
        return d;
    }

    DeviceFacts sink_facts(const std::string& name) {
        DeviceFacts f;
        // An empty name counts as not found without asking the server.
        if (name.empty()) return f;
        (void)run([&](pa_context* c) {
            return pa_context_get_sink_info_by_name(c, name.c_str(), on_sink_facts, &f);
        });
        return f;
    }

    DeviceFacts source_facts(const std::string& name) {
        DeviceFacts f;
        if (name.empty()) return f;
        (void)run([&](pa_context* c) {
            return pa_context_get_source_info_by_name(c, name.c_str(), on_source_facts, &f);
        });
        return f;
    }
};

}  // namespace

std::shared_ptr<Backend> pulse_backend() {
    // The empty deleter keeps the object alive when static objects are destroyed at exit, so a
    // thread still using it then doesn't lose it.
    static std::shared_ptr<Backend> backend(new PulseBackend(), [](Backend*) {});
    return backend;
}

}  // namespace audio
