// The audio path to the backend: PCMB encoding throughput, and the time from a chunk entering
// the bridge until its frame has arrived at a loopback WebSocket peer (p50/p99).
#include "ipc/client.hpp"
#include "ipc/link_state.hpp"
#include "ipc/protocol.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_shell.hpp"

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
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using clock_type = std::chrono::steady_clock;

void BM_EncodeAudioFrame(benchmark::State& state) {
    audio::AudioChunk chunk{std::vector<float>(static_cast<size_t>(state.range(0)), 0.25f), 48000, 2};
    std::vector<std::uint8_t> frame;
    for (auto _ : state) {
        ipc::encode_audio_frame_into(chunk, frame);
        benchmark::DoNotOptimize(frame.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_EncodeAudioFrame)->Arg(960)->Arg(4800)->Arg(19200);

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
        }
    }
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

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

void BM_BridgeToSocket(benchmark::State& state) {
    test::ConfigSandbox sandbox;
    // Per-frame DEBUG records go to the log file and standard error; keep the console readable.
    const int saved_stderr = ::dup(2);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);

    static fake::FakeShell shell;
    static Peer& peer = *new Peer;
    ipc::set_ipc_url("ws://127.0.0.1:" + std::to_string(peer.port()));
    ipc::update_ipc_url("ws://127.0.0.1:" + std::to_string(peer.port()));
    ipc::init_command_sender();
    ipc::init_backend_usage();
    auto [tx, rx] = util::make_channel<audio::AudioChunk>();
    // Left alive: the stopped client's suspended tasks still refer to it.
    auto& io = *new asio::io_context;
    asio::co_spawn(io, ipc::run_client(std::move(rx), &shell, ipc::ipc_settings().value(), nullptr), asio::detached);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i)
        workers.emplace_back([&io] {
            auto guard = asio::make_work_guard(io);
            io.run();
        });
    while (!ipc::IPC_CONNECTED.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    const auto deadline_per_chunk = std::chrono::seconds(5);
    time_frames_to(peer, state, [&](int64_t seq) -> std::optional<clock_type::time_point> {
        audio::AudioChunk chunk{std::vector<float>(960, 0.1f), 48000, 2};
        chunk.samples[0] = static_cast<float>(seq);
        const auto t0 = clock_type::now();
        tx.send(std::move(chunk));
        while (peer.received.load(std::memory_order_acquire) < seq) {
            if (clock_type::now() - t0 > deadline_per_chunk) {
                state.SkipWithError("frame did not arrive");
                return std::nullopt;
            }
        }
        return t0;
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (16 + 960 * 4));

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
    time_frames_to(peer, state, [&](int64_t seq) -> std::optional<clock_type::time_point> {
        const float first = static_cast<float>(seq);
        std::memcpy(frame.data() + ipc::PCMB_HEADER_BYTES, &first, 4);
        const auto t0 = clock_type::now();
        ws.write(asio::buffer(frame));
        while (peer.received.load(std::memory_order_acquire) < seq) {
        }
        return t0;
    });
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_PlainWebSocketToSocket)->Iterations(5000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
