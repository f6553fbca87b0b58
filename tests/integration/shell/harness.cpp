// The shared desktop of the shell tests and its test page.
#include "harness.hpp"

#include <gtk/gtk.h>

#include <array>
#include <cstdio>
#include <memory>

namespace harness {
namespace {

// Registers listeners at once (so queued events are seen); runs scripted calls on "run" and adds
// or removes a listener through the bridge on "subscribe", in the page the event names.
constexpr std::string_view PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body>
<script>
const T = window.__TESSIVANE__;
const report = (what, data) => T.invoke("report", { what, data });
T.listen("early", (e) => report("early", e.payload));
T.listen("ping", (e) => report("ping", e.payload));
T.listen("settingsClosed", (e) => report("settingsClosed", e.payload));
T.listen("navigate", (e) => { location.href = e.payload; });
T.listen("retitle", (e) => { if (e.payload.label === T.label) document.title = e.payload.title; });
const held = new Map();
T.listen("subscribe", async (e) => {
  const { label, key, event, on } = e.payload;
  if (label !== T.label) return;
  if (on) held.set(key, await T.listen(event, (ev) => report(event, { key, payload: ev.payload })));
  else held.get(key)();
  report("subscribed", { key, on });
});
T.listen("run", async (e) => {
  if (e.payload.label !== T.label) return;
  const out = [];
  for (const [cmd, args] of e.payload.calls) {
    try { out.push({ ok: true, value: await T.invoke(cmd, args) }); }
    catch (err) { out.push({ ok: false, error: err, type: typeof err }); }
  }
  report("run", out);
});
report("ready", { label: T.label });
// Two frames after the load, as the bridge tells the shell that the page has painted.
window.addEventListener("load", () =>
  requestAnimationFrame(() => requestAnimationFrame(() => report("painted", { label: T.label }))));
</script></body></html>)HTML";

// Guards received, which the asset callback and the command handler append to and the helpers
// below copy or prune.
std::mutex mu;
std::vector<Report> received;

shell::AppContext test_context() {
    shell::AppContext ctx = app::build_app_context();
    // Every asset request is recorded before its path is checked, so a test also sees requests for
    // paths that get no page. The window field stays empty because the callback is given only the
    // path.
    ctx.assets = [](std::string_view path) -> std::optional<shell::Asset> {
        {
            std::lock_guard lock(mu);
            received.push_back({"", "asset", std::string(path)});
        }
        if (path != "/index.html" && path != "/overlay.html") return std::nullopt;  // every window's page
        // The pointer and length refer to PAGE itself, a constant that lives as long as the
        // program.
        return shell::Asset{"text/html", {reinterpret_cast<const unsigned char*>(PAGE.data()), PAGE.size()}};
    };
    return ctx;
}

}  // namespace

shell::Desktop& desktop() {
    // Shared, as the program holds its desktop: work that outlives a call keeps a share of it.
    static std::shared_ptr<shell::Desktop> instance = []() -> std::shared_ptr<shell::Desktop> {
        // This initialiser runs once, on the first call of desktop(). On failure there is no shell
        // to return a reference to, so the error is recorded as a test failure and the program
        // aborts.
        auto d = shell::Desktop::create(test_context());
        if (!d) {
            ADD_FAILURE() << d.error();
            std::abort();
        }
        auto desk = std::move(d).value();
        // Returns true for the three commands it answers and false for any other name. "echo" and
        // "fail" give the page's "run" script one call that succeeds with its own arguments and
        // one that is rejected.
        desk->set_command_handler([](shell::Invocation& inv) {
            if (inv.name == "report") {
                std::lock_guard lock(mu);
                received.push_back({inv.window_label, inv.args.value("what", ""), inv.args.value("data", nlohmann::json())});
                inv.reply(nlohmann::ordered_json(nullptr));
                return true;
            }
            if (inv.name == "echo") {
                inv.reply(nlohmann::ordered_json(inv.args));
                return true;
            }
            if (inv.name == "fail") {
                inv.reply(util::err("it failed: plainly"));
                return true;
            }
            return false;
        });
        // An event before any page loaded: it must wait for the pages, not be lost.
        desk->emit("early", "queued");
        return desk;
    }();
    return *instance;
}

// Gives a copy, so the caller can look through it while later pumping appends more. An empty what
// selects every record.
std::vector<Report> reports(const std::string& what) {
    std::lock_guard lock(mu);
    std::vector<Report> out;
    for (const auto& r : received)
        if (what.empty() || r.what == what) out.push_back(r);
    return out;
}

// Keeps what a page sends once per load, and the asset requests. wait_pages_ready counts "ready"
// records, so erasing those would make the next test wait for reports that loaded pages do not
// send again.
void clear_reports() {
    std::lock_guard lock(mu);
    received.erase(std::remove_if(received.begin(), received.end(),
                                  [](const Report& r) {
                                      return r.what != "ready" && r.what != "early" && r.what != "painted" &&
                                             r.what != "asset";
                                  }),
                   received.end());
}

// pred is tried before the clock is read, so a condition that already holds succeeds even with a
// limit of zero. Past the limit it is tried once more, and that last answer is the result.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        // FALSE makes each iteration return without blocking, so this drains whatever is pending.
        // The 2 ms sleep then keeps the outer loop from spinning while nothing happens.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(2000);
    }
    return true;
}

void pump_for(std::chrono::milliseconds span) {
    // The predicate never holds, so pump_until uses up the whole span; its false result is
    // expected and dropped.
    pump_until([] { return false; }, span);
}

void wait_pages_ready() {
    desktop();
    // One "ready" is expected from each of the two windows. The test is >= because a page that
    // loads again reports again. A failed ASSERT leaves only this function, not the test that
    // called it.
    ASSERT_TRUE(pump_until([] { return reports("ready").size() >= 2; }, std::chrono::seconds(60)))
        << "the test pages did not load";
}

// Blocks until the command closes its output, and the event loop does not turn meanwhile. The exit
// status is dropped by the deleter, so a command that fails after printing still gives its text.
std::string run(const std::string& command) {
    std::array<char, 4096> buf;
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return out;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
    return out;
}

// The id is decimal text, which xprop, xwininfo and xdotool accept as it is. A missing window or
// handle gives "".
std::string xid(const std::string& label) {
    auto w = desktop().window(label);
    if (!w) return "";
    auto h = w->native_handle();
    return h ? std::to_string(*h) : "";
}

}  // namespace harness
