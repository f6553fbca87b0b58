// Capture cost and delay. Conversion alone runs anywhere; the live capture needs a sound server
// (run under scripts/with-desktop): it plays a 48 kHz stereo tone into the default sink, captures
// it through loopback for TESSIVANE_BENCH_SECONDS (60 by default) and reports the process CPU
// share, the delay from the server read to the chunk on the capture channel, and beside them the
// capture thread's own CPU and wake-ups, the chunks it hands on (how many are slivers of 1-5
// frames), and the CPU and wake-ups of parec recording the same monitor at the same 20 ms
// fragment at the same time (into /dev/null).
#include "audio/capture_thread.hpp"
#include "audio/convert.hpp"
#include "audio/devices.hpp"
#include "support/fake_audio.hpp"
#include "support/fake_audio_tone.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

// Passed to posix_spawnp, so that parec starts with the environment of this process.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void BM_ConvertMeterS16Stereo10ms(benchmark::State& state) {
    audio::StreamFormat f{48000, 2, 16, audio::FORMAT_TAG_PCM, false, "s16le"};
    // 480 frames of two 16-bit samples are 1920 bytes, 10 ms at 48 kHz. The fill wraps at 256,
    // which gives varied samples that are the same on every run.
    std::vector<uint8_t> bytes(480 * 4);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37);
    for (auto _ : state) {
        auto samples = audio::stream::convert_packet(f, bytes.data(), 480);
        auto m = audio::stream::meter(samples);
        benchmark::DoNotOptimize(m);
        benchmark::DoNotOptimize(samples.data());
    }
}
BENCHMARK(BM_ConvertMeterS16Stereo10ms);

// Passes everything to the real backend and notes when each fragment that will become a chunk
// left the server.
class TimedStream final : public audio::RecordStream {
public:
    // The mutex, the list and the counters stay with the TimedBackend that opened the stream and
    // are held by reference, so the backend must outlive the stream.
    TimedStream(std::unique_ptr<audio::RecordStream> inner, std::mutex& mu, std::deque<Clock::time_point>& reads,
                std::atomic<uint64_t>& frames, std::atomic<uint64_t>& fragments)
        : inner_(std::move(inner)), mu_(mu), reads_(reads), frames_(frames), fragments_(fragments) {}
    const audio::StreamFormat& format() const override { return inner_->format(); }
    util::Status initialize() override { return inner_->initialize(); }
    util::Status start() override { return inner_->start(); }
    util::Result<audio::Packet> read() override {
        auto r = inner_->read();
        if (r && r->frames > 0) {
            // Silent packets count here as well, so the frames and fragments describe everything
            // the server delivered, while the list of times below has entries for packets with
            // sound data only.
            frames_ += r->frames;
            ++fragments_;
            if (r->data && !r->silent) {
                // The benchmark loop takes times from the front of this list while the stream adds
                // them at the back, hence the lock.
                std::lock_guard lk(mu_);
                reads_.push_back(Clock::now());
            }
        }
        return r;
    }
    util::Status release() override { return inner_->release(); }
    void wait(std::chrono::milliseconds t) override { inner_->wait(t); }
    bool failed() const override { return inner_->failed(); }
    util::Status stop() override { return inner_->stop(); }

private:
    std::unique_ptr<audio::RecordStream> inner_;
    std::mutex& mu_;
    std::deque<Clock::time_point>& reads_;
    std::atomic<uint64_t>& frames_;
    std::atomic<uint64_t>& fragments_;
};

class TimedBackend final : public audio::Backend {
public:
    std::shared_ptr<audio::Backend> real = audio::pulse_backend();
    // Guards reads only; the two counters are atomic and are read without it.
    std::mutex mu;
    std::deque<Clock::time_point> reads;
    std::atomic<uint64_t> frames{0}, fragments{0};

    util::Result<std::vector<audio::DeviceInfo>> outputs() override { return real->outputs(); }
    util::Result<std::vector<audio::DeviceInfo>> inputs() override { return real->inputs(); }
    std::optional<std::string> default_output() override { return real->default_output(); }
    std::optional<std::string> default_input() override { return real->default_input(); }
    std::optional<std::string> friendly_name(const std::string& id) override { return real->friendly_name(id); }
    util::Result<std::unique_ptr<audio::RecordStream>> open(const std::string& id, bool loopback) override {
        auto s = real->open(id, loopback);
        if (!s) return util::err(s.error());
        // The mutex, list and counters handed over here are members of this backend, so all
        // streams opened through it add to the same figures.
        std::unique_ptr<audio::RecordStream> timed =
            std::make_unique<TimedStream>(std::move(*s), mu, reads, frames, fragments);
        return timed;
    }
    util::Result<uint32_t> active_render_sessions(const std::string& id) override {
        return real->active_render_sessions(id);
    }
};

double process_cpu_seconds() {
    // This clock sums the CPU time of all threads of this process. Child processes such as parec
    // are not in it and are measured through /proc instead.
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// CPU seconds and voluntary context switches (the thread went to sleep: a wake-up follows) of
// the threads of a process under /proc/PID/task that pick() accepts.
struct ThreadCost {
    // In seconds, summed over the accepted threads. Like the wakes it runs from the start of each
    // thread, so a cost over a period is the difference of two readings.
    double cpu = 0;
    uint64_t wakes = 0;
};

template <typename Pick>
ThreadCost thread_cost(const std::filesystem::path& tasks, Pick pick) {
    ThreadCost c;
    // With an error code, a task directory that cannot be opened gives an empty loop and a zero
    // cost instead of an exception.
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
        std::string comm = read_text(t.path() / "comm");
        // The kernel ends comm with a newline; left in place, it would make the comparison with
        // "capture" fail.
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (!pick(comm)) continue;
        std::istringstream sched(read_text(t.path() / "schedstat"));
        double ns = 0;
        // The first number in schedstat is the time spent on a CPU, in nanoseconds. If the file
        // could not be read, ns is 0 and the thread adds nothing.
        sched >> ns;
        c.cpu += ns / 1e9;
        std::istringstream status(read_text(t.path() / "status"));
        for (std::string line; std::getline(status, line);) {
            // Matching at position 0 keeps out the nonvoluntary_ctxt_switches line, which contains
            // the same words. The label is 24 characters long, and stoull skips the tab that
            // follows it.
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) c.wakes += std::stoull(line.substr(24));
        }
    }
    return c;
}

ThreadCost capture_thread_cost() {
    // Threads are found by their kernel name, so the capture thread has to carry exactly this one;
    // when no thread does, the cost is zero.
    return thread_cost("/proc/self/task", [](const std::string& comm) { return comm == "capture"; });
}

// parec on the monitor of `sink` at the 20 ms fragment the record stream asks for, into /dev/null.
class Parec {
public:
    explicit Parec(const std::string& sink) {
        std::vector<std::string> args{"parec", "-d", sink + ".monitor", "--latency-msec=20", "--format=s16le",
                                      "--rate=48000", "--channels=2", "--raw"};
        std::vector<char*> argv;
        // argv points into the strings of args, so args must stay unchanged and alive until the
        // spawn call has returned. The list ends with a null pointer, as exec requires.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Descriptor 1 is opened on /dev/null in the child only; the output of the benchmark
        // itself is not touched.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        // posix_spawnp returns an error number and may leave the pid unspecified on failure, so
        // pid_ is put back to -1 for running() and the destructor.
        if (posix_spawnp(&pid_, "parec", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Parec() {
        // kill with -1 would signal every process we may signal, and with 0 our own process group,
        // so this check has to come first.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Reaps the child, so that no zombie remains after the benchmark.
        waitpid(pid_, nullptr, 0);
    }
    bool running() const { return pid_ > 0; }
    ThreadCost cost() const {
        return thread_cost("/proc/" + std::to_string(pid_) + "/task", [](const std::string&) { return true; });
    }

private:
    pid_t pid_ = -1;
};

void BM_LiveCapture48kStereo(benchmark::State& state) {
    const char* env = std::getenv("TESSIVANE_BENCH_SECONDS");
    const double seconds = env ? std::atof(env) : 60.0;
    auto sink = audio::default_output_device_id();
    if (!sink) {
        state.SkipWithError("no sound server (run under scripts/with-desktop)");
        for (auto _ : state) {
        }
        return;
    }
    fake_audio::PrivateAppData app;
    // The tone outlasts the measured time by three seconds, which cover the start-up and the
    // settling second: for 60 s of measurement it lasts 63 s.
    auto tone = fake_audio::write_tone(app.dir(), 48000, seconds + 3.0);
    auto short_tone = fake_audio::write_tone(app.dir(), 48000, 0.5);
    auto backend = std::make_shared<TimedBackend>();
    std::vector<double> delays_us;
    uint64_t chunks = 0, slivers = 0, chunk_frames = 0;
    double cpu = 0, wall = 0;
    ThreadCost ours, parec_spent;

    for (auto _ : state) {
        auto [tx, rx] = util::make_channel<audio::AudioChunk>();
        audio::stream::CaptureDeps deps;
        deps.backend = backend;
        std::atomic<bool> done{false};
        // The sender is moved into the thread, and the lambda is mutable so that it can be moved
        // on from there. done is set once the capture function has returned.
        std::thread capture([&, tx = std::move(tx)]() mutable {
            audio::capture_thread_main(std::move(tx), *sink, "", 2, true, deps);
            done = true;
        });
        std::thread player([&] { fake_audio::run_program({"paplay", tone.string()}); });
        // Measure from the first chunk of the tone on.
        auto first = rx.recv_for(20s);
        if (!first) {
            state.SkipWithError("no chunk arrived");
            rx.reset();
            player.join();
            capture.detach();
            return;
        }
        Parec parec(*sink);
        if (!parec.running()) {
            state.SkipWithError("parec did not start");
            return;
        }
        std::this_thread::sleep_for(1s);  // parec settled
        {
            // Times noted during the start-up belong to chunks outside the measurement. Chunks
            // that find the list empty give no delay below.
            std::lock_guard lk(backend->mu);
            backend->reads.clear();
        }
        // These costs are totals since the threads started, so the same readings are taken again
        // after the loop and subtracted.
        const ThreadCost ours0 = capture_thread_cost(), parec0 = parec.cost();
        const double cpu0 = process_cpu_seconds();
        const auto t0 = Clock::now();
        const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        const uint64_t frames0 = backend->frames, fragments0 = backend->fragments;
        while (Clock::now() < until) {
            // The limit of one second lets the loop look at the clock even when no chunk comes.
            // The loop can therefore overrun until, which is why wall is measured afterwards and
            // not taken from seconds.
            auto chunk = rx.recv_for(1s);
            if (!chunk) continue;
            auto now = Clock::now();
            // Samples are interleaved: 1920 samples on 2 channels are 960 frames. The max avoids a
            // division by zero for a chunk without channels.
            const auto frames = chunk->samples.size() / std::max<uint16_t>(chunk->channels, 1);
            chunk_frames += frames;
            if (frames <= 5) ++slivers;
            std::lock_guard lk(backend->mu);
            if (backend->reads.empty()) continue;
            // Chunks and reads are paired first in, first out. This relies on each noted read
            // becoming exactly one chunk, in the same order; a change that merges or splits
            // packets would shift all later delays.
            delays_us.push_back(std::chrono::duration<double, std::micro>(now - backend->reads.front()).count());
            backend->reads.pop_front();
            ++chunks;
        }
        wall = std::chrono::duration<double>(Clock::now() - t0).count();
        cpu = process_cpu_seconds() - cpu0;
        const ThreadCost ours1 = capture_thread_cost(), parec1 = parec.cost();
        ours = {ours1.cpu - ours0.cpu, ours1.wakes - ours0.wakes};
        parec_spent = {parec1.cpu - parec0.cpu, parec1.wakes - parec0.wakes};
        const double frames = static_cast<double>(backend->frames - frames0);
        const double fragments = static_cast<double>(backend->fragments - fragments0);
        // At 48 kHz a millisecond has 48 frames, so a mean of 960 frames for each fragment gives
        // 20 ms.
        state.counters["fragment_ms"] = fragments > 0 ? frames / fragments / 48.0 : 0;
        // Dropping the receiver closes the channel, which is what ends the capture. It has to
        // happen before the loop below, which waits for done.
        rx.reset();
        player.join();
        // The forward loop notices the closed channel at its next chunk.
        while (!done) fake_audio::run_program({"paplay", short_tone.string()});
        capture.join();
    }
    std::sort(delays_us.begin(), delays_us.end());
    auto pct = [&](double p) {
        // The index is rounded down: with 3000 delays, 0.99 picks index 2969 and 1.0 the last one,
        // 2999. The list must be sorted first, and an empty one gives 0.
        return delays_us.empty() ? 0.0 : delays_us[static_cast<size_t>(p * (delays_us.size() - 1))];
    };
    // The share of a single core: 0.6 CPU seconds in 60 s are 1 percent, and several busy threads
    // together can pass 100.
    state.counters["cpu_pct_of_one_core"] = wall > 0 ? 100.0 * cpu / wall : 0;
    state.counters["chunks"] = static_cast<double>(chunks);
    state.counters["sliver_chunks_pct"] = chunks ? 100.0 * static_cast<double>(slivers) / static_cast<double>(chunks) : 0;
    state.counters["chunk_ms_mean"] = chunks ? static_cast<double>(chunk_frames) / static_cast<double>(chunks) / 48.0 : 0;
    // Per 20 ms of audio, the fragment both sides ask for.
    const double fragments20 = wall * 50.0;
    state.counters["capture_wakes_per_20ms"] = fragments20 > 0 ? static_cast<double>(ours.wakes) / fragments20 : 0;
    state.counters["parec_wakes_per_20ms"] = fragments20 > 0 ? static_cast<double>(parec_spent.wakes) / fragments20 : 0;
    state.counters["capture_thread_cpu_pct"] = wall > 0 ? 100.0 * ours.cpu / wall : 0;
    state.counters["parec_cpu_pct"] = wall > 0 ? 100.0 * parec_spent.cpu / wall : 0;
    state.counters["read_to_chunk_us_p50"] = pct(0.50);
    state.counters["read_to_chunk_us_p99"] = pct(0.99);
    state.counters["read_to_chunk_us_max"] = pct(1.0);
}
// One iteration is the whole live run, whose length is set inside it. Real time is used because
// the benchmark's thread mostly sleeps while others work.
BENCHMARK(BM_LiveCapture48kStereo)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
