// The pages are small (the overlay's subtitle lines, the settings panel) but the overlay lays out
// new text for as long as the program runs, and WebKit's own limit (the machine's memory, at most
// 3 GB) is never reached: its caches and collected garbage would grow for hours. The limit below
// puts the strict threshold just above what the overlay's web process holds once warmed up
// (about 17 MB of its own memory, not counting the libraries), so it gives memory back whenever
// it crosses that. Each look at the memory reads the process's whole memory map (about 1,400
// mappings, some 35 ms of CPU in each web process), so it looks every 30 s, as a web view with
// WebKit's defaults does: a page that works only while it is in sight (the panel's polls and
// level meter stop when it hides) grows too little between two looks for them to be any closer.
#include "platform/shell/web_context.hpp"

namespace shell {
namespace {

constexpr guint MEMORY_LIMIT_MB = 45;
constexpr double CONSERVATIVE_AT = 0.33;  // of the limit: caches that cost nothing to rebuild go
constexpr double STRICT_AT = 0.38;        // of the limit: everything that can be released goes
constexpr double POLL_SECONDS = 30;

}  // namespace

WebKitWebContext* new_web_context() {
    WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(settings, MEMORY_LIMIT_MB);
    webkit_memory_pressure_settings_set_conservative_threshold(settings, CONSERVATIVE_AT);
    webkit_memory_pressure_settings_set_strict_threshold(settings, STRICT_AT);
    webkit_memory_pressure_settings_set_poll_interval(settings, POLL_SECONDS);
    auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", settings, nullptr));
    webkit_memory_pressure_settings_free(settings);
    return context;
}

}  // namespace shell
