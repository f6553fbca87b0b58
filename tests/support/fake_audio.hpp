// A scripted sound server for the capture code's tests, a manual clock, and a reader of the
// records that the log writes into a private application folder.
#pragma once

#include "audio/session.hpp"
#include "platform/audio.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fake_audio {

// Time moves only when the code under test sleeps or waits, or the test advances it.
class ManualClock final : public audio::stream::Clock {
public:
    std::chrono::steady_clock::time_point now() override;
    void sleep(std::chrono::milliseconds d) override;
    void advance(std::chrono::milliseconds d);
    // Every sleep asked for, in order.
    std::vector<std::chrono::milliseconds> sleeps();

private:
    std::mutex mu_;
    std::chrono::steady_clock::time_point t_{std::chrono::hours(1)};
    std::vector<std::chrono::milliseconds> sleeps_;
};

// One read of a scripted stream.
struct Read {
    enum class Kind { Data, Empty, Error } kind = Kind::Empty;
    std::vector<uint8_t> bytes;
    uint32_t frames = 0;
    bool silent = false;
    bool hole = false;  // frames without data
    bool resting = false;  // the stream rests (nothing plays) after this read
    std::string error;

    static Read empty() { return {}; }
    static Read failure(std::string text);
    // Interleaved 32-bit floats of a stream with `channels` channels; silent when all are 0.
    static Read floats(const std::vector<float>& samples, uint16_t channels);
    // Raw bytes of `frames` frames; silent as given.
    static Read raw(std::vector<uint8_t> bytes, uint32_t frames, bool silent);
};

audio::StreamFormat float_format(uint32_t rate, uint16_t channels);

struct StreamScript {
    audio::StreamFormat format = float_format(48000, 2);
    std::string init_error;
    std::string start_error;
    std::string release_error;
    std::string stop_error;
    // How far a wait for the next fragment moves the clock (at most its timeout).
    std::chrono::milliseconds fragment_period{5};
    // After a read error: true makes failed() report a dead stream.
    bool dead_after_error = false;
    // The i-th read (from 0). Unset: nothing ever arrives.
    std::function<Read(uint64_t i)> next;
};

class FakeBackend final : public audio::Backend {
public:
    explicit FakeBackend(ManualClock* clock = nullptr) : clock_(clock) {}

    // The world, set by the test (lock() while a capture thread runs).
    std::vector<audio::DeviceInfo> outputs_list;
    std::vector<audio::DeviceInfo> inputs_list;
    std::string list_error;
    std::optional<std::string> default_out;
    std::optional<std::string> default_in;
    std::map<std::string, std::string> names;
    std::deque<StreamScript> scripts;  // one per open(); none left: open fails
    std::function<util::Result<uint32_t>(const std::string&)> sessions;  // unset: 0

    // What the code did.
    std::vector<std::string> opened;
    int stops = 0;
    int session_queries = 0;

    std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }
    void set_default_output(std::optional<std::string> id);

    util::Result<std::vector<audio::DeviceInfo>> outputs() override;
    util::Result<std::vector<audio::DeviceInfo>> inputs() override;
    std::optional<std::string> default_output() override;
    std::optional<std::string> default_input() override;
    std::optional<std::string> friendly_name(const std::string& id) override;
    util::Result<std::unique_ptr<audio::RecordStream>> open(const std::string& id,
                                                            bool loopback) override;
    util::Result<uint32_t> active_render_sessions(const std::string& output_id) override;

private:
    friend class FakeStream;
    std::mutex mu_;
    ManualClock* clock_;
};

// A thread starter (CaptureDeps::start_thread) that fails as std::thread does when the system
// cannot create another thread.
std::thread refuse_thread(std::function<void()> body);

// One log record as written to desktop.log.
struct LogRecord {
    std::string level;
    std::string tag;
    std::string message;
};

// Points the application folder (APPDATA) at a fresh temporary folder for the test's life.
class PrivateAppData {
public:
    PrivateAppData();
    ~PrivateAppData();
    PrivateAppData(const PrivateAppData&) = delete;
    PrivateAppData& operator=(const PrivateAppData&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    // The records of desktop.log so far (tag filter when not empty).
    std::vector<LogRecord> records(const std::string& tag = "") const;
    // Messages only, at any level except DEBUG when with_debug is false.
    std::vector<std::string> messages(const std::string& tag = "AUDIO", bool with_debug = false) const;
    // How many messages equal text / start with prefix.
    size_t count(const std::string& text) const;
    size_t count_prefix(const std::string& prefix) const;

private:
    std::filesystem::path dir_;
    std::optional<std::string> old_;
};

}  // namespace fake_audio
