// Bridge latency under a desktop (run with scripts/with-desktop): a page's invoke round trip, and
// a native emit until the page's listener has answered. Both are timed on the native clock; the
// counters give p50 and p99 in microseconds.
#include "app/manifest.hpp"
#include "platform/shell/desktop.hpp"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Only the page labelled overlay takes part, so a ping gets one ack although both windows load
// this text. bench-loop awaits each invoke before the next, so two successive arrivals on the
// native side lie one full round trip apart.
constexpr std::string_view PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const T = window.__TESSIVANE__;
if (T.label === "overlay") {
  T.listen("bench-ping", (e) => T.invoke("bench_ack", { seq: e.payload }));
  T.listen("bench-loop", async (e) => {
    for (let i = 0; i < e.payload; i++) await T.invoke("bench_echo", { i, text: "small payload" });
  });
  T.invoke("bench_ready", {});
}
</script></body></html>)HTML";

struct Bench {
    std::unique_ptr<shell::Desktop> desktop;
    // Set by the page's single bench_ready and never cleared, so the benchmark that runs second
    // passes its wait at once.
    bool ready = false;
    long acks = 0;
    // Arrival times in order, one for each bench_echo; the round trip is the distance between
    // neighbours.
    std::vector<Clock::time_point> echoes;
    Clock::time_point last_ack;
};

Bench& bench() {
    static Bench b = [] {
        Bench x;
        shell::AppContext ctx = app::build_app_context();
        ctx.assets = [](std::string_view path) -> std::optional<shell::Asset> {
            if (path != "/index.html" && path != "/overlay.html") return std::nullopt;  // every window's page
            return shell::Asset{"text/html", {reinterpret_cast<const unsigned char*>(PAGE.data()), PAGE.size()}};
        };
        auto d = shell::Desktop::create(std::move(ctx));
        if (!d) {
            std::fprintf(stderr, "%s\n", d.error().c_str());
            std::exit(1);
        }
        x.desktop = std::move(d).value();
        return x;
    }();
    return b;
}

void install_handler(Bench& b) {
    // The handler keeps a reference to b, which holds because bench() returns a static object.
    b.desktop->set_command_handler([&b](shell::Invocation& inv) {
        if (inv.name == "bench_ready") {
            b.ready = true;
        } else if (inv.name == "bench_ack") {
            // The time is taken before the reply is sent, so the cost of replying is not part of
            // the emit figure.
            b.last_ack = Clock::now();
            ++b.acks;
        } else if (inv.name == "bench_echo") {
            b.echoes.push_back(Clock::now());
        } else {
            return false;
        }
        inv.reply(nlohmann::ordered_json(inv.args));
        return true;
    });
}

// Each iteration blocks until there is an event to handle, so the wait does not spin, and pred is
// tested again after each one. It returns only once pred holds.
void pump_until(const std::function<bool()>& pred) {
    while (!pred()) g_main_context_iteration(nullptr, TRUE);
}

void percentiles(benchmark::State& state, std::vector<double> us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    // With 3000 samples these are the sorted entries 1500 and 2970.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_InvokeRoundTrip(benchmark::State& state) {
    Bench& b = bench();
    install_handler(b);
    pump_until([&] { return b.ready; });
    // One echo more than there are iterations, since the first only starts the clock: 3001 echoes
    // bound 3000 round trips.
    const long n = static_cast<long>(state.max_iterations) + 1;
    b.echoes.clear();
    b.desktop->emit("bench-loop", n);
    pump_until([&] { return !b.echoes.empty(); });
    std::vector<double> us;
    size_t seen = 1;
    for (auto _ : state) {
        // The page runs its loop on its own and may be ahead of this one; echoes already stored
        // are used without waiting.
        pump_until([&] { return b.echoes.size() > seen; });
        auto d = std::chrono::duration<double>(b.echoes[seen] - b.echoes[seen - 1]);
        ++seen;
        state.SetIterationTime(d.count());
        us.push_back(d.count() * 1e6);
    }
    percentiles(state, us);
}

void BM_EmitToListener(benchmark::State& state) {
    Bench& b = bench();
    install_handler(b);
    pump_until([&] { return b.ready; });
    std::vector<double> us;
    long seq = 0;
    for (auto _ : state) {
        // acks is not reset between runs, so the target is relative to its present value.
        long want = b.acks + 1;
        auto t0 = Clock::now();
        b.desktop->emit("bench-ping", ++seq);
        pump_until([&] { return b.acks >= want; });
        // last_ack was stamped in the handler, so the time until the pump notices it is left out.
        auto d = std::chrono::duration<double>(b.last_ack - t0);
        state.SetIterationTime(d.count());
        us.push_back(d.count() * 1e6);
    }
    percentiles(state, us);
}

// Manual time makes the reported figure the one computed from the stamps, without the bookkeeping
// of the loop.
BENCHMARK(BM_InvokeRoundTrip)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmitToListener)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
