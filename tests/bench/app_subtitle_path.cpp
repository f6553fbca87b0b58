// The native share of the subtitle path: from a backend text message handed to the IPC reader's
// handler to the page's "subtitle" listener being called, in a real web view under the desktop
// shell (run under scripts/with-desktop). The page's clock is too coarse to compare with ours, so
// the listener answers through the bridge at once and the figure is that round trip: an upper
// bound of the one-way share. Also: the handler alone over a recording shell.
#include "app/manifest.hpp"
#include "ipc/tasks.hpp"
#include "platform/shell/desktop.hpp"
#include "support/app_env.hpp"
#include "support/fake_shell.hpp"
#include "util/runtime.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>

namespace {

constexpr std::string_view PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script>
const T = window.__TESSIVANE__;
T.listen("subtitle", (e) => T.invoke("report", { id: e.payload.utterance_id }))
  .then(() => T.invoke("report", { id: "ready" }));
</script></body></html>)HTML";

std::mutex mu;
std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> last_report;

shell::Desktop& desktop() {
    static support::TempAppData* appdata = new support::TempAppData();  // the handler logs
    (void)appdata;
    static std::unique_ptr<shell::Desktop> instance = [] {
        shell::AppContext ctx = app::build_app_context();
        ctx.assets = [](std::string_view path) -> std::optional<shell::Asset> {
            if (path != "/index.html" && path != "/overlay.html") return std::nullopt;  // every window's page
            return shell::Asset{"text/html", {reinterpret_cast<const unsigned char*>(PAGE.data()), PAGE.size()}};
        };
        auto d = shell::Desktop::create(std::move(ctx));
        if (!d) {
            std::fprintf(stderr, "no desktop: %s\n", d.error().c_str());
            std::abort();
        }
        auto desk = std::move(d).value();
        desk->set_command_handler([](shell::Invocation& inv) {
            if (inv.name != "report") return false;
            {
                std::lock_guard lock(mu);
                last_report.emplace(inv.args.value("id", ""), std::chrono::steady_clock::now());
            }
            inv.reply(nlohmann::ordered_json(nullptr));
            return true;
        });
        return desk;
    }();
    return *instance;
}

// Runs the event loop until a report with this id arrived; when it arrived.
std::optional<std::chrono::steady_clock::time_point> wait_report(const std::string& id) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard lock(mu);
            if (last_report && last_report->first == id) return last_report->second;
        }
        g_main_context_iteration(nullptr, TRUE);
    }
    return std::nullopt;
}

void percentiles(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * ms.size()))]; };
    state.counters["p50_ms"] = at(0.50);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = ms.back();
}

void BM_BackendMessageToPageListenerAndBack(benchmark::State& state) {
    shell::Desktop& d = desktop();
    const auto link = std::make_shared<ipc::LinkState>();
    // One listener per page; both pages of the manifest report, the overlay's first.
    if (!wait_report("ready")) {
        state.SkipWithError("the page did not load");
        return;
    }
    std::vector<double> ms;
    unsigned long seq = 0;
    for (auto _ : state) {
        const std::string id = "u" + std::to_string(++seq);
        const std::string text =
            R"({"type":"subtitle","text":"a sound of 1.2 s","is_final":false,"utterance_id":")" + id + "\"}";
        const auto start = std::chrono::steady_clock::now();
        boost::asio::post(util::runtime::io(), [&d, link, text] { ipc::handle_backend_text(d, link, text); });
        auto back = wait_report(id);
        if (!back) {
            state.SkipWithError("no listener call");
            return;
        }
        const double took = std::chrono::duration<double, std::milli>(*back - start).count();
        ms.push_back(took);
        state.SetIterationTime(took / 1000.0);
    }
    percentiles(state, std::move(ms));
}
BENCHMARK(BM_BackendMessageToPageListenerAndBack)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_HandlerOverRecordingShell(benchmark::State& state) {
    support::TempAppData appdata;
    fake::FakeShell shell;
    shell.add_window("overlay");
    const auto link = std::make_shared<ipc::LinkState>();
    const std::string text = R"({"type":"subtitle","text":"a sound of 1.2 s","translated":"一段声音","is_final":true,"utterance_id":"u1"})";
    std::vector<double> ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ipc::handle_backend_text(shell, link, text);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        state.PauseTiming();
        shell.clear_events();
        state.ResumeTiming();
    }
    percentiles(state, std::move(ms));
}
BENCHMARK(BM_HandlerOverRecordingShell)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
