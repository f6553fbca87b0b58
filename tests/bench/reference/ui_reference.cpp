// The UI reference of the performance bench: a minimal GTK + WebKitGTK program with the program's
// two windows (a transparent, undecorated 1000x120 strip on top and a 760x640 panel), whose strip
// receives a new text line every 400 ms (every MS with --every MS; none with --idle, for memory,
// start and idle wake-ups). WebKit renders as it does for the program, with its own renderer.
// Runs until it is stopped.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

namespace {

constexpr const char* STRIP_PAGE = R"HTML(<!doctype html><html><head><meta charset="utf-8"><style>
html, body { margin: 0; background: transparent; overflow: hidden; }
#pane { position: fixed; inset: 0; display: flex; align-items: center; justify-content: center;
  background: rgba(18,20,36,.42); border: 1px solid rgba(255,255,255,.16); border-radius: 20px;
  color: #fff; font: 600 24px sans-serif; }
</style></head><body><div id="pane"><span id="line">Waiting for subtitles</span></div>
<script>function show(text) { document.getElementById("line").textContent = text; }</script>
</body></html>)HTML";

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

WebKitWebView* add_window(const char* title, int x, int y, int w, int h, bool strip, const char* page) {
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
    }
    GtkWidget* view = webkit_web_view_new();
    if (strip) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
    gtk_widget_show_all(window);
    return WEBKIT_WEB_VIEW(view);
}

gboolean next_line(gpointer data) {
    static unsigned n = 0;
    std::string script = "show('Line " + std::to_string(++n) + ": the quick brown fox jumps over the lazy dog')";
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(data), script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    // Painted the way the program paints its pages, so both sides pay the same renderer.
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    gtk_init(&argc, &argv);
    add_window("Reference Panel", 580, 220, 760, 640, false, PANEL_PAGE);
    WebKitWebView* strip = add_window("Reference Subtitle", 460, 880, 1000, 120, true, STRIP_PAGE);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--every" && argc > 2)
        g_timeout_add(static_cast<guint>(std::stoul(argv[2])), next_line, strip);
    else if (mode != "--idle")
        g_timeout_add(400, next_line, strip);
    gtk_main();
    return 0;
}
