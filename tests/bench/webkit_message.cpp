// The bridge's outside reference under a desktop (run with scripts/with-desktop): a bare WebKitGTK
// view and a script message handler with reply, nothing of ours between them. A page's message
// round trip, and a script run from native code until the page's message about it arrived; p50
// and p99 in microseconds, timed on the native clock as the bridge benchmarks are.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// loop awaits the reply to each message before it posts the next, so the gap between two echoes is
// one full round trip. ready is posted last, once ping and loop exist.
constexpr const char* PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const post = (m) => window.webkit.messageHandlers.ref.postMessage(m);
function ping(seq) { post({ ack: seq }); }
async function loop(n) { for (let i = 0; i < n; i++) await post({ echo: i, text: "small payload" }); }
post({ ready: true });
</script></body></html>)HTML";

// Filled by on_message and read by the benchmarks. It needs no lock: the handler runs inside the
// main loop iterations that pump_until makes on the same thread.
struct Reference {
    WebKitWebView* view = nullptr;
    bool ready = false;
    long acks = 0;
    Clock::time_point last_ack;
    std::vector<Clock::time_point> echoes;
};

// Takes the time before looking at the message, to keep the property lookups out of the
// measurement. The reply settles the page's promise; without it loop would stop at its first
// await.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto& r = *static_cast<Reference*>(data);
    const auto now = Clock::now();
    if (jsc_value_object_has_property(value, "ready")) r.ready = true;
    if (jsc_value_object_has_property(value, "ack")) {
        r.last_ack = now;
        ++r.acks;
    }
    if (jsc_value_object_has_property(value, "echo")) r.echoes.push_back(now);
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

// The view is made on the first call and kept for both benchmarks. Handler and signal are in place
// before the page loads, because its script posts ready as it runs and would find no handler
// otherwise.
Reference& reference() {
    static Reference r;
    if (!r.view) {
        WebKitUserContentManager* manager = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "ref", nullptr);
        g_signal_connect(manager, "script-message-with-reply-received::ref", G_CALLBACK(on_message), &r);
        r.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager, nullptr));
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), 320, 120);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(r.view));
        gtk_widget_show_all(window);
        webkit_web_view_load_html(r.view, PAGE, "http://localhost/");
    }
    return r;
}

// Sleeps in the main loop until an event comes, then tests again. There is no time limit, so the
// condition must be one that a main loop event makes true.
void pump_until(const std::function<bool()>& pred) {
    while (!pred()) g_main_context_iteration(nullptr, TRUE);
}

// No callback is given: what the script did is learnt only from the messages it posts.
void run_script(Reference& r, const std::string& script) {
    webkit_web_view_evaluate_javascript(r.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// Sorts its own copy. With 3000 samples p50 is the element at index 1500 and p99 the one at 2970.
void percentiles(benchmark::State& state, std::vector<double> us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_BareMessageRoundTrip(benchmark::State& state) {
    Reference& r = reference();
    pump_until([&] { return r.ready; });
    r.echoes.clear();
    // One more message than iterations, as 3000 gaps need 3001 arrivals; the first only serves as
    // the starting point.
    run_script(r, "loop(" + std::to_string(state.max_iterations + 1) + ")");
    pump_until([&] { return !r.echoes.empty(); });
    std::vector<double> us;
    size_t seen = 1;
    for (auto _ : state) {
        // With seen at 1 the first iteration waits for a second echo and measures echoes[1] -
        // echoes[0].
        pump_until([&] { return r.echoes.size() > seen; });
        auto d = std::chrono::duration<double>(r.echoes[seen] - r.echoes[seen - 1]);
        ++seen;
        state.SetIterationTime(d.count());
        us.push_back(d.count() * 1e6);
    }
    percentiles(state, us);
}

void BM_BareScriptToMessage(benchmark::State& state) {
    Reference& r = reference();
    pump_until([&] { return r.ready; });
    std::vector<double> us;
    long seq = 0;
    for (auto _ : state) {
        // Read before the script is sent and relative to the running total, since acks is not
        // reset between runs.
        long want = r.acks + 1;
        auto t0 = Clock::now();
        run_script(r, "ping(" + std::to_string(++seq) + ")");
        pump_until([&] { return r.acks >= want; });
        // Ends at the time the handler noted, so the return from pump_until is not counted.
        auto d = std::chrono::duration<double>(r.last_ack - t0);
        state.SetIterationTime(d.count());
        us.push_back(d.count() * 1e6);
    }
    percentiles(state, us);
}

// Manual time takes each duration from SetIterationTime; the fixed count is the max_iterations
// that sizes the page's loop.
BENCHMARK(BM_BareMessageRoundTrip)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareScriptToMessage)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Comes first because the benchmarks create widgets; it also removes GTK's own options from
    // argv before the benchmark library parses the rest.
    gtk_init(&argc, &argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
