// The native floor of the performance bench: the overlay's strip drawn by GTK alone, no web view:
// a transparent, undecorated 1000x120 window at the overlay's place with the overlay's glass (the
// dark pane, its border and inner highlight) and its two lines (the translation over the source,
// with their text shadow), fed the same subtitle messages as the program (feed.hpp). With --rise a
// new final line rises 6 px and fades in over 0.18 s along an ease-out curve, one frame per tick
// of the display's frame clock. What the overlay's look costs when nothing but drawing it is paid.
//   bench_native_floor [--rise] [--wait] [--every MS | --idle]
#include <gtk/gtk.h>

#include <cmath>
#include <memory>
#include <string>

#include "feed.hpp"

namespace {

constexpr double RISE_SECONDS = 0.18;
constexpr double RISE_PX = 6;

struct Strip {
    GtkWidget* window = nullptr;
    std::string translated, source, utterance;
    bool started = false, rise = false;
    gint64 rise_from = 0;   // frame clock time (µs) the rise began, 0 when none runs
    double progress = 1;    // of the rise, eased, 0..1
};

void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

PangoLayout* line_layout(GtkWidget* w, const std::string& text, int px, PangoWeight weight, int width) {
    PangoLayout* layout = gtk_widget_create_pango_layout(w, text.c_str());
    PangoFontDescription* font = pango_font_description_from_string("sans");
    pango_font_description_set_absolute_size(font, px * PANGO_SCALE);
    pango_font_description_set_weight(font, weight);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_width(layout, width * PANGO_SCALE);
    pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    return layout;
}

void draw_line(cairo_t* cr, PangoLayout* layout, double x, double y, double r, double g, double b, double a) {
    cairo_move_to(cr, x, y + 1);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.45 * a);
    pango_cairo_show_layout(cr, layout);
    cairo_move_to(cr, x, y);
    cairo_set_source_rgba(cr, r, g, b, a);
    pango_cairo_show_layout(cr, layout);
}

gboolean draw(GtkWidget* w, cairo_t* cr, gpointer data) {
    auto* s = static_cast<Strip*>(data);
    const double width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    rounded(cr, 0.5, 0.5, width - 1, height - 1, 20);
    cairo_set_source_rgba(cr, 18 / 255.0, 20 / 255.0, 36 / 255.0, 0.42);
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, 1);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.16);
    cairo_stroke(cr);
    cairo_move_to(cr, 20, 1.5);
    cairo_line_to(cr, width - 20, 1.5);
    cairo_set_source_rgba(cr, 1, 1, 1, 0.14);
    cairo_stroke(cr);

    const int text_width = static_cast<int>(width) - 40;
    if (!s->started) {
        PangoLayout* empty = line_layout(w, "Waiting for subtitles", 13, PANGO_WEIGHT_NORMAL, text_width);
        int lw, lh;
        pango_layout_get_pixel_size(empty, &lw, &lh);
        draw_line(cr, empty, 20, (height - lh) / 2, 1, 1, 1, 1);
        g_object_unref(empty);
        return TRUE;
    }
    PangoLayout* tr = s->translated.empty() ? nullptr : line_layout(w, s->translated, 24, PANGO_WEIGHT_SEMIBOLD, text_width);
    PangoLayout* src = line_layout(w, s->source, 16, PANGO_WEIGHT_NORMAL, text_width);
    int tw = 0, th = 0, sw = 0, sh = 0;
    if (tr) pango_layout_get_pixel_size(tr, &tw, &th);
    pango_layout_get_pixel_size(src, &sw, &sh);
    const double gap = tr ? 6 : 0;
    double y = (height - th - gap - sh) / 2;
    const double dy = RISE_PX * (1 - s->progress), alpha = s->progress;
    if (tr) {
        draw_line(cr, tr, 20, y + dy, 1, 1, 1, alpha);
        y += th + gap;
    }
    draw_line(cr, src, 20, y + dy, 245 / 255.0, 246 / 255.0, 252 / 255.0, 0.72 * alpha);
    if (tr) g_object_unref(tr);
    g_object_unref(src);
    return TRUE;
}

gboolean tick(GtkWidget* w, GdkFrameClock* clock, gpointer data) {
    auto* s = static_cast<Strip*>(data);
    const gint64 now = gdk_frame_clock_get_frame_time(clock);
    if (!s->rise_from) s->rise_from = now;
    const double t = std::min(1.0, (now - s->rise_from) / (RISE_SECONDS * 1e6));
    s->progress = 1 - std::pow(1 - t, 3);
    gtk_widget_queue_draw(w);
    if (t < 1) return G_SOURCE_CONTINUE;
    s->rise_from = 0;
    return G_SOURCE_REMOVE;
}

void show(Strip& s, const feed::Message& m) {
    s.started = true;
    if (m.utterance != s.utterance) {
        s.utterance = m.utterance;
        s.translated.clear();
    }
    s.source = m.text;
    if (m.final) {
        s.translated = m.translated;
        if (s.rise) {
            if (!s.rise_from) gtk_widget_add_tick_callback(s.window, tick, &s, nullptr);
            s.rise_from = 0;
            s.progress = 0;
        }
    }
    gtk_widget_queue_draw(s.window);
}

}  // namespace

int main(int argc, char** argv) {
    gdk_set_allowed_backends("x11");
    gtk_init(&argc, &argv);
    const feed::Options options(argc, argv);
    Strip strip;
    strip.rise = options.rise;
    strip.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(strip.window);
    gtk_window_set_title(window, "Floor Subtitle");
    gtk_window_set_default_size(window, 1000, 120);
    gtk_window_move(window, 460, 880);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_focus_on_map(window, FALSE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(strip.window)))
        gtk_widget_set_visual(strip.window, rgba);
    gtk_widget_set_app_paintable(strip.window, TRUE);
    g_signal_connect(strip.window, "draw", G_CALLBACK(draw), &strip);
    g_signal_connect(strip.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(strip.window);
    std::unique_ptr<feed::Player> player;
    if (!options.idle)
        player = std::make_unique<feed::Player>(options.every_ms, options.wait,
                                                [&strip](const feed::Message& m) { show(strip, m); });
    gtk_main();
    return 0;
}
