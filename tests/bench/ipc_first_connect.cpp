// Time from starting the backend to the link being up, with the program's own timings: the stand-in
// started, the client spawned, until the first connection is authenticated. Each iteration uses
// a fresh application folder; the counter gives the mean in milliseconds.
#include "ipc/link_state.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_shell.hpp"
#include "support/ipc_harness.hpp"

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

void BM_StartToLinkUp(benchmark::State& state) {
    double total_ms = 0;
    for (auto _ : state) {
        test::ConfigSandbox sandbox;
        // Held as the program holds its shell: work that outlives a call keeps a share of it.
        std::shared_ptr<fake::FakeShell> shell_owner = std::make_shared<fake::FakeShell>();
        fake::FakeShell& shell = *shell_owner;
        test::LinkHarness h{shell, sandbox.root()};
        h.timings = ipc::Timings{};
        const auto start = std::chrono::steady_clock::now();
        h.start();
        if (!test::eventually([&h] { return h.link->IPC_CONNECTED.load(); }, std::chrono::seconds(60))) {
            state.SkipWithError("the link did not come up");
            break;
        }
        total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        h.stop();
    }
    state.counters["start_to_link_up_ms"] = benchmark::Counter(total_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_StartToLinkUp)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
