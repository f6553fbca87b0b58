// The audio path to the backend: PCMB encoding throughput, and the time from a chunk entering
// the bridge until its frame has arrived at a loopback WebSocket peer (p50/p99).
#include "ipc/client.hpp"
#include "ipc/link_state.hpp"
#include "ipc/protocol.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_shell.hpp"
#include "util/thread_name.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using clock_type = std::chrono::steady_clock;

void BM_EncodeAudioFrameFresh(benchmark::State& state) {
    audio::AudioChunk chunk{std::vector<float>(static_cast<size_t>(state.range(0)), 0.25f), 48000, 2};
    size_t bytes = 0;
    for (auto _ : state) {
        auto frame = ipc::encode_audio_frame(chunk);
        bytes = frame.size();
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeAudioFrameFresh)->Arg(960)->Arg(4800);

// A loopback WebSocket peer that notes when each frame (numbered by its first sample) arrived.
// The benchmark's thread sleeps until the peer has a frame (the times come from the peer's own
// stamps): a thread spinning for it would take one of the two cores from the writer and the peer,
// and the row would measure the scheduler's time slice instead of the path.
class Peer {
public:
    Peer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { run(); });
    }
    // The client's tasks stay suspended after the benchmark, so the peer's read never ends.
    ~Peer() { thread_.detach(); }
    std::uint16_t port() const { return port_; }
    std::atomic<int64_t> received{-1};
    std::vector<clock_type::time_point> arrival = std::vector<clock_type::time_point>(1 << 20);

private:
    void run() {
        boost::system::error_code ec;
        auto socket = acceptor_.accept(ec);
        if (ec) return;
        websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
        ws.accept(ec);
        if (ec) return;
        boost::beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            ws.read(buffer, ec);
            if (ec) return;
            if (!ws.got_binary() || buffer.size() < ipc::PCMB_HEADER_BYTES + 4) continue;
            float first;
            std::memcpy(&first, static_cast<const char*>(buffer.data().data()) + ipc::PCMB_HEADER_BYTES, 4);
            const auto seq = static_cast<int64_t>(first);
            arrival[static_cast<size_t>(seq) % arrival.size()] = clock_type::now();
            received.store(seq, std::memory_order_release);
            received.notify_all();
        }
    }
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Sleeps until the peer has frame seq; false when it did not come within the limit.
bool wait_for_frame(Peer& peer, int64_t seq, std::chrono::seconds limit) {
    const auto until = clock_type::now() + limit;
    for (;;) {
        const int64_t got = peer.received.load(std::memory_order_acquire);
        if (got >= seq) return true;
        if (clock_type::now() > until) return false;
        // Woken by the peer's notify; a late notify is caught by the next look.
        peer.received.wait(got, std::memory_order_acquire);
    }
}

// Each iteration's frame, numbered seq, goes out through send(seq), which gives the time it
// handed the frame on and returns once the peer has it (nothing: it gave up, the run ends). Records
// p50/p99/max of the times to arrival. Between frames the writer has a millisecond to finish its
// work, as chunks come every 20 ms in real use.
template <typename Send>
void time_frames_to(Peer& peer, benchmark::State& state, Send send) {
    std::vector<double> latencies_us;
    int64_t seq = 0;
    for (auto _ : state) {
        const std::optional<clock_type::time_point> t0 = send(seq);
        if (!t0) break;
        latencies_us.push_back(
            std::chrono::duration<double, std::micro>(peer.arrival[static_cast<size_t>(seq) % peer.arrival.size()] - *t0)
                .count());
        ++seq;
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.ResumeTiming();
    }
    std::sort(latencies_us.begin(), latencies_us.end());
    if (!latencies_us.empty()) {
        state.counters["p50_us"] = latencies_us[latencies_us.size() / 2];
        state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
        state.counters["max_us"] = latencies_us.back();
    }
}

// What this process's threads named `name` have done so far: voluntary context switches (sleeps,
// each followed by a wake-up) and nanoseconds on a CPU.
struct ThreadsUse {
    uint64_t wakes = 0;
    uint64_t cpu_ns = 0;
};
ThreadsUse use_of(const std::string& name) {
    ThreadsUse use;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(t.path() / "comm");
        std::string c;
        std::getline(comm, c);
        if (c != name) continue;
        std::ifstream status(t.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) use.wakes += std::stoull(line.substr(24));
        }
        std::ifstream schedstat(t.path() / "schedstat");
        uint64_t ns = 0;
        if (schedstat >> ns) use.cpu_ns += ns;
    }
    return use;
}

// CPU time of the calling thread, in nanoseconds.
uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

void BM_BridgeToSocket(benchmark::State& state) {
    test::ConfigSandbox sandbox;
    // Per-frame DEBUG records go to the log file and standard error; keep the console readable.
    const int saved_stderr = ::dup(2);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);

    static auto shell = std::make_shared<fake::FakeShell>();
    static Peer& peer = *new Peer;
    // Left alive with the client, as the shell and the peer.
    static auto link = std::make_shared<ipc::LinkState>();
    ipc::set_ipc_url(*link, "ws://127.0.0.1:" + std::to_string(peer.port()));
    ipc::init_command_sender(*link);
    ipc::init_backend_usage(*link);
    auto [tx, rx] = util::make_channel<audio::AudioChunk>();
    // Left alive: the stopped client's suspended tasks still refer to it. Concurrency hint 1 as the
    // program's runtime has it: what a worker queues runs on that worker.
    auto& io = *new asio::io_context(1);
    asio::co_spawn(io, ipc::run_client(std::move(rx), shell, link, ipc::ipc_settings(*link).value(), nullptr), asio::detached);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i)
        workers.emplace_back([&io] {
            util::name_this_thread("io-worker");
            auto guard = asio::make_work_guard(io);
            io.run();
        });
    while (!link->IPC_CONNECTED.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto deadline_per_chunk = std::chrono::seconds(5);
    const ThreadsUse use0 = use_of("io-worker");
    uint64_t sender_ns = 0;
    time_frames_to(peer, state, [&](int64_t seq) -> std::optional<clock_type::time_point> {
        audio::AudioChunk chunk{std::vector<float>(960, 0.1f), 48000, 2};
        chunk.samples[0] = static_cast<float>(seq);
        const auto t0 = clock_type::now();
        const uint64_t c0 = thread_cpu_ns();
        tx.send(std::move(chunk));
        sender_ns += thread_cpu_ns() - c0;
        if (!wait_for_frame(peer, seq, deadline_per_chunk)) {
            state.SkipWithError("frame did not arrive");
            return std::nullopt;
        }
        return t0;
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 + 960 * 4));
    const ThreadsUse use1 = use_of("io-worker");
    const auto chunks = static_cast<double>(state.iterations());
    state.counters["io_wakes_per_chunk"] = static_cast<double>(use1.wakes - use0.wakes) / chunks;
    // The CPU a chunk costs on its way: the sending thread's hand-over, the writer's work.
    state.counters["sender_cpu_us"] = static_cast<double>(sender_ns) / 1e3 / chunks;
    state.counters["io_cpu_us"] = static_cast<double>(use1.cpu_ns - use0.cpu_ns) / 1e3 / chunks;

    tx.reset();
    io.stop();
    for (auto& w : workers) w.join();
    ::dup2(saved_stderr, 2);
    ::close(saved_stderr);
    ::close(null_fd);
}
BENCHMARK(BM_BridgeToSocket)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The outside reference of the row above: the same frame written by a bare Beast WebSocket client
// on the benchmark's thread to a peer of its own, nothing of ours on the way.
void BM_PlainWebSocketToSocket(benchmark::State& state) {
    static Peer& peer = *new Peer;
    asio::io_context io;
    websocket::stream<asio::ip::tcp::socket> ws(io);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), peer.port()});
    ws.handshake("127.0.0.1", "/");
    ws.binary(true);
    std::vector<std::uint8_t> frame = ipc::encode_audio_frame({std::vector<float>(960, 0.1f), 48000, 2});
    uint64_t writer_ns = 0;
    time_frames_to(peer, state, [&](int64_t seq) -> std::optional<clock_type::time_point> {
        const float first = static_cast<float>(seq);
        std::memcpy(frame.data() + ipc::PCMB_HEADER_BYTES, &first, 4);
        const auto t0 = clock_type::now();
        const uint64_t c0 = thread_cpu_ns();
        ws.write(asio::buffer(frame));
        writer_ns += thread_cpu_ns() - c0;
        if (!wait_for_frame(peer, seq, std::chrono::seconds(5))) {
            state.SkipWithError("frame did not arrive");
            return std::nullopt;
        }
        return t0;
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
    // A write from the thread that has the frame: no hand-over.
    state.counters["io_cpu_us"] = static_cast<double>(writer_ns) / 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PlainWebSocketToSocket)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
