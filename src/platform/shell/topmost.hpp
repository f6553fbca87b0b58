// A window kept over every window that the window manager stacks, focused full-screen ones too.
// Window managers rank "above" below a focused full-screen window, so such a window is not theirs
// to stack (override-redirect): it is put back over the topmost managed window whenever one is
// mapped or stacked above it. No window manager moves it either, so its move drag is done here;
// and while parts of it are cut away, an input-only window under it keeps its whole rectangle live
// for the pointer, handing the pointer to its web view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell {

class Topmost {
public:
    // `window` is realized and not yet mapped; it and `view` live longer than this object.
    Topmost(GtkWidget* window, WebKitWebView* view);
    ~Topmost();
    Topmost(const Topmost&) = delete;
    Topmost& operator=(const Topmost&) = delete;

    // Puts the window (and its catcher) over the topmost managed window, when one is above it.
    void restack();
    // Moves the window with the pointer while its first button stays down; false when it is not
    // down or the pointer could not be grabbed.
    bool begin_drag();
    // Whether the window's shape is cut (parts of its rectangle show what is under it): the
    // input-only catcher then takes the pointer there.
    void set_cut(bool cut);
    // Says again that the window is fully opaque as a whole (it draws its own translucency): once
    // mapped, and again once its page has painted.
    void restate_opacity();

    // Event handlers (public for the C callbacks).
    unsigned long catcher() const { return catcher_; }
    void on_root_event(const void* xevent);
    void on_catcher_event(const void* xevent);
    bool on_motion(GdkEventMotion* event);
    bool on_release(GdkEventButton* event);
    void on_mapped(bool mapped);
    void on_configured();

private:
    void place_catcher();
    void forward_motion(int x_root, int y_root, unsigned state, guint32 time);
    void forward_button(bool press, int x_root, int y_root, unsigned button, unsigned state, guint32 time);
    void forward_leave(int x_root, int y_root, guint32 time);
    void end_drag();

    GtkWidget* window_;
    WebKitWebView* view_;
    unsigned long catcher_ = 0;
    bool cut_ = false;
    bool mapped_ = false;
    bool catcher_mapped_ = false;
    bool catcher_pressed_ = false;
    bool dragging_ = false;
    int drag_dx_ = 0, drag_dy_ = 0;
    gulong motion_id_ = 0, release_id_ = 0, map_id_ = 0, unmap_id_ = 0, configure_id_ = 0, broken_id_ = 0;
};

}  // namespace shell
