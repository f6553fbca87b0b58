// The UI reference of the performance bench: a minimal GTK + WebKitGTK program with the program's
// two windows (a transparent, undecorated 1000x120 strip on top and a 760x640 panel that hides when
// closed, as the program's does) whose strip draws the overlay's glass and its two lines (the
// translation over the source) from the same subtitle messages the program gets (feed.hpp). With
// --rise a new final line rises 6 px and fades in over 0.18 s along the ease-out curve, as the
// overlay's design asks, drawn as the style sheet animation WebKit runs at its own pace; without
// it the lines only change. WebKit renders as it does for the program, with its own renderer and
// WebKit's default memory settings. Runs until it is stopped.
//   bench_ui_reference [--rise] [--wait] [--every MS | --idle]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "feed.hpp"

namespace {

constexpr const char* STRIP_PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; background: transparent; overflow: hidden; }
#pane { position: fixed; inset: 0; display: flex; flex-direction: column; align-items: center;
  justify-content: center; gap: 6px; padding: 14px 20px; box-sizing: border-box;
  background: rgba(18,20,36,.42); border: 1px solid rgba(255,255,255,.16); border-radius: 20px;
  box-shadow: inset 0 1px 0 rgba(255,255,255,.14), 0 12px 40px rgba(0,0,0,.28); font-family: sans-serif; }
.line { width: 100%; margin: 0; text-align: center; text-shadow: 0 1px 0 rgba(0,0,0,.45); }
#translated { font-size: 24px; font-weight: 600; line-height: 1.35; color: #fff; }
#source { font-size: 16px; line-height: 1.45; color: rgba(245,246,252,.72); }
#empty { font-size: 13px; color: #fff; }
.enter { animation: rise 0.18s ease-out; }
@keyframes rise { from { opacity: 0; transform: translateY(6px); } }
</style></head><body><div id="pane"><p class="line" id="translated" style="display:none"></p>
<p class="line" id="source" style="display:none"></p><span id="empty">Waiting for subtitles</span></div>
<script>
let last = null;
const tr = document.getElementById("translated"), src = document.getElementById("source");
function enter(line) { line.classList.remove("enter"); void line.offsetWidth; line.classList.add("enter"); }
function show(m, rise) {
  document.getElementById("empty").style.display = "none";
  if (m.id !== last) { last = m.id; tr.textContent = ""; tr.style.display = "none"; }
  const changed = src.textContent !== m.text;
  src.textContent = m.text; src.style.display = "block";
  if (m.final) {
    tr.textContent = m.translated; tr.style.display = "block";
    if (rise) { enter(tr); if (changed) enter(src); }
  }
}
</script></body></html>)HTML";

constexpr const char* PANEL_PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"><style>
body { margin: 0; font: 14px sans-serif; background: #f5f6fa; color: #222; }
main { padding: 24px; } h1 { font-size: 20px; }
</style></head><body><main><h1>Settings</h1><p>Status: connected.</p></main></body></html>)HTML";

gboolean clear_background(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    return FALSE;
}

WebKitWebView* add_window(WebKitWebContext* context, const char* title, int x, int y, int w, int h, bool strip,
                          const char* page) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), w, h);
    gtk_window_move(GTK_WINDOW(window), x, y);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
    if (strip) {
        gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
            gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
        g_signal_connect(window, "draw", G_CALLBACK(clear_background), nullptr);
    } else {
        g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    }
    GtkWidget* view = webkit_web_view_new_with_context(context);
    if (strip) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
    gtk_widget_show_all(window);
    return WEBKIT_WEB_VIEW(view);
}

// The message as a script argument; the feed's texts hold no quote or backslash.
std::string script_for(const feed::Message& m, bool rise) {
    return "show({text: \"" + m.text + "\", translated: \"" + m.translated + "\", final: " +
           (m.final ? "true" : "false") + ", id: \"" + m.utterance + "\"}, " + (rise ? "true" : "false") + ")";
}

}  // namespace

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    // Painted the way the program paints its pages, so both sides pay the same renderer.
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    gtk_init(&argc, &argv);
    const feed::Options options(argc, argv);
    // One context for both windows (a web process each), as the program has.
    WebKitWebContext* context = webkit_web_context_new();
    add_window(context, "Reference Panel", 580, 220, 760, 640, false, PANEL_PAGE);
    WebKitWebView* strip = add_window(context, "Reference Subtitle", 460, 880, 1000, 120, true, STRIP_PAGE);
    std::unique_ptr<feed::Player> player;
    if (!options.idle)
        player = std::make_unique<feed::Player>(options.every_ms, options.wait, [strip, &options](const feed::Message& m) {
            webkit_web_view_evaluate_javascript(strip, script_for(m, options.rise).c_str(), -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        });
    gtk_main();
    return 0;
}
