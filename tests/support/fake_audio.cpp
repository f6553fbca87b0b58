// Scripted sound server, manual clock and log reader for the capture tests.
#include "fake_audio.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fake_audio {

// Plays a sound server from scripts: FakeBackend::open() takes the next StreamScript off a queue
// and wraps it in a FakeStream, whose reads, waits and errors follow that script. Waits move a
// ManualClock instead of real time, so capture code runs through long spans at once. The backend's
// state sits behind one mutex, which tests take with lock() while a capture thread runs.
// PrivateAppData redirects APPDATA and parses the log written there, and refuse_thread() throws
// the error of a system out of threads.
std::thread refuse_thread(std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

std::chrono::steady_clock::time_point ManualClock::now() {
    std::lock_guard lk(mu_);
    return t_;
}

// Returns at once: the time jumps by d and the request is recorded under the same lock.
void ManualClock::sleep(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    t_ += d;
    sleeps_.push_back(d);
}

void ManualClock::advance(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    // Not recorded, so sleeps() holds what was asked through sleep() and not the test's own jumps.
    t_ += d;
}

std::vector<std::chrono::milliseconds> ManualClock::sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
}

Read Read::failure(std::string text) {
    Read r;
    r.kind = Kind::Error;
    r.error = std::move(text);
    return r;
}

Read Read::floats(const std::vector<float>& samples, uint16_t channels) {
    Read r;
    r.kind = Kind::Data;
    r.bytes.resize(samples.size() * sizeof(float));
    std::memcpy(r.bytes.data(), samples.data(), r.bytes.size());
    // A frame is one sample per channel: 6 samples in 2 channels make 3 frames and 24 bytes.
    // channels must not be 0.
    r.frames = static_cast<uint32_t>(samples.size() / channels);
    r.silent = true;
    // Works on the bytes, as 0.0f is four zero bytes; an empty list stays silent.
    for (uint8_t b : r.bytes) r.silent = r.silent && b == 0;
    return r;
}

Read Read::raw(std::vector<uint8_t> bytes, uint32_t frames, bool silent) {
    Read r;
    r.kind = Kind::Data;
    r.bytes = std::move(bytes);
    r.frames = frames;
    r.silent = silent;
    return r;
}

audio::StreamFormat float_format(uint32_t rate, uint16_t channels) {
    return {rate, channels, 32, audio::FORMAT_TAG_FLOAT, true, "float32le"};
}

// Keeps a reference to its backend, which must therefore outlive the stream; the script is its
// own.
class FakeStream final : public audio::RecordStream {
public:
    FakeStream(FakeBackend& owner, StreamScript script) : owner_(owner), script_(std::move(script)) {}

    const audio::StreamFormat& format() const override { return script_.format; }
    util::Status initialize() override { return status(script_.init_error); }
    util::Status start() override { return status(script_.start_error); }

    util::Result<audio::Packet> read() override {
        // Kept in a member because the packet handed out points into its bytes, which stay valid
        // until the next read(). The index counts every scripted read from 0, failed ones
        // included.
        current_ = script_.next ? script_.next(reads_++) : Read::empty();
        if (current_.kind == Read::Kind::Error) {
            // Set only by a failed read; later good reads do not clear it.
            dead_ = script_.dead_after_error;
            return util::err(current_.error);
        }
        audio::Packet p;
        if (current_.kind == Read::Kind::Data) {
            p.frames = current_.frames;
            // A hole still reports its frames but has no data pointer, so the caller has to handle
            // null.
            p.data = current_.hole ? nullptr : current_.bytes.data();
            p.silent = current_.silent;
        }
        return p;
    }
    util::Status release() override { return status(script_.release_error); }
    void wait(std::chrono::milliseconds timeout) override {
        // The clock moves by the shorter of the two: with a 5 ms period, a 20 ms timeout moves it
        // 5 ms and a 2 ms timeout 2 ms. These waits also show up in sleeps(). Without a clock the
        // call returns at once.
        if (owner_.clock_) owner_.clock_->sleep(std::min(timeout, script_.fragment_period));
    }
    bool failed() const override { return dead_; }
    bool resting() const override { return current_.resting; }
    util::Status stop() override {
        {
            // Counted before the scripted result is given, so a stop that reports an error counts
            // too.
            auto lk = owner_.lock();
            ++owner_.stops;
        }
        return status(script_.stop_error);
    }

private:
    static util::Status status(const std::string& error) {
        // An empty script string means success, so a script names only the steps that should fail.
        if (error.empty()) return {};
        return util::err(error);
    }
    FakeBackend& owner_;
    StreamScript script_;
    Read current_;
    uint64_t reads_ = 0;
    bool dead_ = false;
};

void FakeBackend::set_default_output(std::optional<std::string> id) {
    auto lk = lock();
    default_out = std::move(id);
}

util::Result<std::vector<audio::DeviceInfo>> FakeBackend::outputs() {
    auto lk = lock();
    if (!list_error.empty()) return util::err(list_error);
    return outputs_list;
}

util::Result<std::vector<audio::DeviceInfo>> FakeBackend::inputs() {
    auto lk = lock();
    if (!list_error.empty()) return util::err(list_error);
    return inputs_list;
}

std::optional<std::string> FakeBackend::default_output() {
    auto lk = lock();
    return default_out;
}

std::optional<std::string> FakeBackend::default_input() {
    auto lk = lock();
    return default_in;
}

std::optional<std::string> FakeBackend::friendly_name(const std::string& id) {
    auto lk = lock();
    auto it = names.find(id);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

util::Result<std::unique_ptr<audio::RecordStream>> FakeBackend::open(const std::string& id, bool) {
    auto lk = lock();
    // Recorded before the script check, so failed opens are listed too.
    opened.push_back(id);
    if (scripts.empty()) return util::err("no such device: " + id);
    // Scripts are used in queue order whatever the id, so a test queues them in the order it
    // expects the opens.
    StreamScript s = std::move(scripts.front());
    scripts.pop_front();
    std::unique_ptr<audio::RecordStream> stream = std::make_unique<FakeStream>(*this, std::move(s));
    return stream;
}

util::Result<uint32_t> FakeBackend::active_render_sessions(const std::string& output_id) {
    std::function<util::Result<uint32_t>(const std::string&)> f;
    {
        auto lk = lock();
        ++session_queries;
        // Copied out and called after the lock is released, so the callback may use lock() itself;
        // mu_ is not recursive and would deadlock.
        f = sessions;
    }
    if (!f) return 0u;
    return f(output_id);
}

PrivateAppData::PrivateAppData() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tessivane-audio-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    dir_ = made ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
    if (const char* v = std::getenv("APPDATA")) old_ = v;
    setenv("APPDATA", dir_.c_str(), 1);
}

PrivateAppData::~PrivateAppData() {
    if (old_) {
        setenv("APPDATA", old_->c_str(), 1);
    } else {
        unsetenv("APPDATA");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::vector<LogRecord> PrivateAppData::records(const std::string& tag) const {
    std::vector<LogRecord> out;
    std::ifstream in(dir_ / "com.tessivane.desktop" / "logs" / "desktop.log");
    std::string stamp, head, message;
    // Each record: a time line, "[TAG] LEVEL", the message line.
    while (std::getline(in, stamp) && std::getline(in, head) && std::getline(in, message)) {
        auto close = head.find("] ");
        if (head.empty() || head[0] != '[' || close == std::string::npos) continue;
        // For "[AUDIO] INFO" close is 6: the level starts at 8 and the tag is the 5 characters
        // from 1.
        LogRecord r{head.substr(close + 2), head.substr(1, close - 1), message};
        if (tag.empty() || r.tag == tag) out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::string> PrivateAppData::messages(const std::string& tag, bool with_debug) const {
    std::vector<std::string> out;
    for (auto& r : records(tag)) {
        if (with_debug || r.level != "DEBUG") out.push_back(r.message);
    }
    return out;
}

size_t PrivateAppData::count(const std::string& text) const {
    size_t n = 0;
    // The comparison adds 1 for each exact match. DEBUG messages count here, though messages()
    // leaves them out by default.
    for (auto& m : messages("AUDIO", true)) n += m == text;
    return n;
}

size_t PrivateAppData::count_prefix(const std::string& prefix) const {
    size_t n = 0;
    // rfind with position 0 can match only at the start, so text further in does not count; an
    // empty prefix matches every message.
    for (auto& m : messages("AUDIO", true)) n += m.rfind(prefix, 0) == 0;
    return n;
}

}  // namespace fake_audio
