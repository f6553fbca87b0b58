// The override-redirect window over every managed one: stacking, move drag and pointer catcher.
#include "platform/shell/topmost.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
// Xlib defines Status as a macro.
#undef Status

namespace shell {
namespace {

Display* xdisplay(GtkWidget* w) { return GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(w)); }

::Window xid(GtkWidget* w) {
    GdkWindow* gw = gtk_widget_get_window(w);
    return gw ? GDK_WINDOW_XID(gw) : None;
}

GdkFilterReturn root_filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    static_cast<Topmost*>(data)->on_root_event(xevent);
    return GDK_FILTER_CONTINUE;
}

gboolean on_motion_signal(GtkWidget*, GdkEventMotion* event, gpointer data) {
    return static_cast<Topmost*>(data)->on_motion(event);
}

gboolean on_release_signal(GtkWidget*, GdkEventButton* event, gpointer data) {
    return static_cast<Topmost*>(data)->on_release(event);
}

gboolean on_grab_broken(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Topmost*>(data)->on_release(nullptr);
    return FALSE;
}

gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Topmost*>(data)->on_mapped(true);
    return FALSE;
}

gboolean on_unmap_event(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Topmost*>(data)->on_mapped(false);
    return FALSE;
}

gboolean on_configure_event(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Topmost*>(data)->on_configured();
    return FALSE;
}

// Whether a mapped child of the root is a window manager's: a window it stacks, or its frame
// around one (frames are often override-redirect themselves, holding the client that has WM_STATE).
bool is_managed(Display* d, ::Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return false;
    if (!a.override_redirect) return true;
    const Atom wm_state = XInternAtom(d, "WM_STATE", False);
    ::Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) return false;
    bool frame = false;
    for (unsigned i = 0; i < count && !frame; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, children[i], wm_state, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                               &data) == Success && type != None)
            frame = true;
        if (data) XFree(data);
    }
    if (children) XFree(children);
    return frame;
}

GdkDevice* pointer_of(GtkWidget* w) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w));
    return seat ? gdk_seat_get_pointer(seat) : nullptr;
}

GdkFilterReturn catcher_filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* self = static_cast<Topmost*>(data);
    const auto* ev = static_cast<const XEvent*>(xevent);
    if (ev->xany.window != self->catcher()) return GDK_FILTER_CONTINUE;
    self->on_catcher_event(ev);
    return GDK_FILTER_REMOVE;
}

}  // namespace

Topmost::Topmost(GtkWidget* window, WebKitWebView* view) : window_(window), view_(view) {
    GdkWindow* gw = gtk_widget_get_window(window_);
    gdk_window_set_override_redirect(gw, TRUE);
    Display* d = xdisplay(window_);
    const ::Window own = GDK_WINDOW_XID(gw);
    // Compositors that draw shadows and dim inactive windows leave this one as it paints itself.
    const long no_shadow = 0;
    XChangeProperty(d, own, XInternAtom(d, "_COMPTON_SHADOW", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&no_shadow), 1);
    restate_opacity();

    GdkWindow* root = gdk_get_default_root_window();
    gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_SUBSTRUCTURE_MASK));
    gdk_window_add_filter(root, root_filter, this);

    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    catcher_ = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, CWOverrideRedirect,
                             &attrs);
    XSelectInput(d, catcher_, EnterWindowMask | LeaveWindowMask | PointerMotionMask | ButtonPressMask | ButtonReleaseMask);
    gdk_window_add_filter(nullptr, catcher_filter, this);

    motion_id_ = g_signal_connect(window_, "motion-notify-event", G_CALLBACK(on_motion_signal), this);
    release_id_ = g_signal_connect(window_, "button-release-event", G_CALLBACK(on_release_signal), this);
    broken_id_ = g_signal_connect(window_, "grab-broken-event", G_CALLBACK(on_grab_broken), this);
    map_id_ = g_signal_connect(window_, "map-event", G_CALLBACK(on_map_event), this);
    unmap_id_ = g_signal_connect(window_, "unmap-event", G_CALLBACK(on_unmap_event), this);
    configure_id_ = g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure_event), this);
}

Topmost::~Topmost() {
    gdk_window_remove_filter(gdk_get_default_root_window(), root_filter, this);
    gdk_window_remove_filter(nullptr, catcher_filter, this);
    for (gulong id : {motion_id_, release_id_, broken_id_, map_id_, unmap_id_, configure_id_})
        g_signal_handler_disconnect(window_, id);
    if (catcher_) XDestroyWindow(xdisplay(window_), catcher_);
}

void Topmost::on_root_event(const void* xevent) {
    const auto* ev = static_cast<const XEvent*>(xevent);
    ::Window changed = None;
    if (ev->type == ConfigureNotify)
        changed = ev->xconfigure.window;
    else if (ev->type == MapNotify)
        changed = ev->xmap.window;
    else if (ev->type == CirculateNotify)
        changed = ev->xcirculate.window;
    else
        return;
    if (!mapped_ || changed == xid(window_) || changed == catcher_) return;
    restack();
}

void Topmost::restack() {
    const ::Window own = xid(window_);
    if (own == None) return;
    Display* d = xdisplay(window_);
    GdkDisplay* display = gtk_widget_get_display(window_);
    gdk_x11_display_error_trap_push(display);
    ::Window root_return = None, parent = None, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) {
        unsigned at = count;
        for (unsigned i = 0; i < count; ++i)
            if (children[i] == own) at = i;
        // Windows of other programs that no window manager stacks (menus, tooltips, other
        // overlays) may stay above: only managed windows are climbed over, so no two such
        // programs raise themselves over each other for ever.
        ::Window top = None;
        for (unsigned i = count; at < count && i-- > at + 1;) {
            if (children[i] != catcher_ && is_managed(d, children[i])) {
                top = children[i];
                break;
            }
        }
        if (children) XFree(children);
        if (top != None) {
            XWindowChanges changes{};
            changes.stack_mode = Above;
            changes.sibling = top;
            if (catcher_mapped_) {
                XConfigureWindow(d, catcher_, CWSibling | CWStackMode, &changes);
                changes.sibling = catcher_;
            }
            XConfigureWindow(d, own, CWSibling | CWStackMode, &changes);
        }
    }
    XFlush(d);
    gdk_x11_display_error_trap_pop_ignored(display);
}

void Topmost::on_mapped(bool mapped) {
    mapped_ = mapped;
    if (!mapped) end_drag();
    place_catcher();
    if (mapped) {
        restate_opacity();
        restack();
    }
}

void Topmost::restate_opacity() {
    // Fully opaque as a whole, so that a compositor's opacity for inactive windows leaves the glass
    // as it is. Said again after the map because xcompmgr takes a window that was configured before
    // its first map for one without alpha and gives it a shadow, which shows through the glass and
    // stays where nothing is drawn; a change of this property makes it look at the window again.
    GdkWindow* gw = gtk_widget_get_window(window_);
    if (!gw) return;
    Display* d = xdisplay(window_);
    const long opaque = 0xffffffffL;
    XChangeProperty(d, GDK_WINDOW_XID(gw), XInternAtom(d, "_NET_WM_WINDOW_OPACITY", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&opaque), 1);
    XFlush(d);
}

void Topmost::on_configured() { place_catcher(); }

void Topmost::set_cut(bool cut) {
    if (cut == cut_) return;
    cut_ = cut;
    place_catcher();
}

void Topmost::place_catcher() {
    Display* d = xdisplay(window_);
    const ::Window own = xid(window_);
    if (!catcher_ || own == None) return;
    if (!(mapped_ && cut_)) {
        if (catcher_mapped_) XUnmapWindow(d, catcher_);
        catcher_mapped_ = false;
        XFlush(d);
        return;
    }
    XWindowAttributes a;
    int x = 0, y = 0;
    ::Window child = None;
    if (!XGetWindowAttributes(d, own, &a) || !XTranslateCoordinates(d, own, a.root, 0, 0, &x, &y, &child)) return;
    XMoveResizeWindow(d, catcher_, x, y, static_cast<unsigned>(std::max(a.width, 1)),
                      static_cast<unsigned>(std::max(a.height, 1)));
    if (!catcher_mapped_) {
        XWindowChanges changes{};
        changes.stack_mode = Below;
        changes.sibling = own;
        XConfigureWindow(d, catcher_, CWSibling | CWStackMode, &changes);
        XMapWindow(d, catcher_);
        catcher_mapped_ = true;
    }
    XFlush(d);
}

void Topmost::on_catcher_event(const void* xevent) {
    const auto* ev = static_cast<const XEvent*>(xevent);
    if (dragging_) return;
    switch (ev->type) {
    case EnterNotify:
        forward_motion(ev->xcrossing.x_root, ev->xcrossing.y_root, ev->xcrossing.state, ev->xcrossing.time);
        break;
    case MotionNotify:
        forward_motion(ev->xmotion.x_root, ev->xmotion.y_root, ev->xmotion.state, ev->xmotion.time);
        break;
    case LeaveNotify: {
        // Onto a drawn part of the window, which has the pointer itself now, or away from it.
        XWindowAttributes a;
        int x = 0, y = 0;
        ::Window child = None;
        Display* d = xdisplay(window_);
        const ::Window own = xid(window_);
        const bool inside = XGetWindowAttributes(d, own, &a) &&
                            XTranslateCoordinates(d, a.root, own, ev->xcrossing.x_root, ev->xcrossing.y_root, &x, &y,
                                                  &child) &&
                            x >= 0 && y >= 0 && x < a.width && y < a.height;
        if (!inside) forward_leave(ev->xcrossing.x_root, ev->xcrossing.y_root, ev->xcrossing.time);
        break;
    }
    case ButtonPress:
    case ButtonRelease:
        // The press grabs the pointer for the catcher until its release (X's implicit grab).
        catcher_pressed_ = ev->type == ButtonPress;
        forward_button(ev->type == ButtonPress, ev->xbutton.x_root, ev->xbutton.y_root, ev->xbutton.button,
                       ev->xbutton.state, ev->xbutton.time);
        break;
    default:
        break;
    }
}

namespace {

// The view's window and a root position in device pixels as the view's logical coordinates.
struct ViewPoint {
    GdkWindow* window = nullptr;
    double x = 0, y = 0, x_root = 0, y_root = 0;
};

ViewPoint view_point(WebKitWebView* view, int x_root, int y_root) {
    ViewPoint p;
    p.window = gtk_widget_get_window(GTK_WIDGET(view));
    if (!p.window) return p;
    const int scale = std::max(gdk_window_get_scale_factor(p.window), 1);
    int ox = 0, oy = 0;
    gdk_window_get_origin(p.window, &ox, &oy);
    p.x_root = static_cast<double>(x_root) / scale;
    p.y_root = static_cast<double>(y_root) / scale;
    p.x = p.x_root - ox;
    p.y = p.y_root - oy;
    return p;
}

// Hands a made-up pointer event to the view as if the pointer were over it.
void send(WebKitWebView* view, GdkEvent* event, GdkWindow* window) {
    event->any.window = GDK_WINDOW(g_object_ref(window));
    event->any.send_event = TRUE;
    if (GdkDevice* pointer = pointer_of(GTK_WIDGET(view))) {
        gdk_event_set_device(event, pointer);
        gdk_event_set_source_device(event, pointer);
    }
    gtk_widget_event(GTK_WIDGET(view), event);
    gdk_event_free(event);
}

// Sends the view a made-up pointer event of the type at the root place, as the event's member of
// that type (`member`) says where the pointer is; `fill` sets what the type adds.
template <typename Fields, typename Fill>
void forward(WebKitWebView* view, GdkEventType type, Fields GdkEvent::*member, int x_root, int y_root, guint32 time,
             Fill fill) {
    const ViewPoint p = view_point(view, x_root, y_root);
    if (!p.window) return;
    GdkEvent* event = gdk_event_new(type);
    Fields& e = event->*member;
    e.time = time;
    e.x = p.x;
    e.y = p.y;
    e.x_root = p.x_root;
    e.y_root = p.y_root;
    fill(e);
    send(view, event, p.window);
}

}  // namespace

void Topmost::forward_motion(int x_root, int y_root, unsigned state, guint32 time) {
    forward(view_, GDK_MOTION_NOTIFY, &GdkEvent::motion, x_root, y_root, time,
            [state](GdkEventMotion& e) { e.state = state; });
}

void Topmost::forward_button(bool press, int x_root, int y_root, unsigned button, unsigned state, guint32 time) {
    forward(view_, press ? GDK_BUTTON_PRESS : GDK_BUTTON_RELEASE, &GdkEvent::button, x_root, y_root, time,
            [state, button](GdkEventButton& e) {
                e.state = state;
                e.button = button;
            });
}

void Topmost::forward_leave(int x_root, int y_root, guint32 time) {
    forward(view_, GDK_LEAVE_NOTIFY, &GdkEvent::crossing, x_root, y_root, time, [](GdkEventCrossing& e) {
        e.mode = GDK_CROSSING_NORMAL;
        e.detail = GDK_NOTIFY_ANCESTOR;
    });
}

bool Topmost::begin_drag() {
    GdkWindow* gw = gtk_widget_get_window(window_);
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!gw || !pointer || !mapped_) return false;
    GdkModifierType mask{};
    gdk_device_get_state(pointer, gw, nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return false;
    int px = 0, py = 0, wx = 0, wy = 0;
    gdk_device_get_position(pointer, nullptr, &px, &py);
    gdk_window_get_root_origin(gw, &wx, &wy);
    // A press on the catcher holds the pointer for it; the window takes it over.
    if (catcher_pressed_) {
        XUngrabPointer(xdisplay(window_), CurrentTime);
        catcher_pressed_ = false;
    }
    if (gdk_seat_grab(seat, gw, GDK_SEAT_CAPABILITY_ALL_POINTING, FALSE, nullptr, nullptr, nullptr, nullptr) !=
        GDK_GRAB_SUCCESS)
        return false;
    drag_dx_ = px - wx;
    drag_dy_ = py - wy;
    dragging_ = true;
    return true;
}

bool Topmost::on_motion(GdkEventMotion* event) {
    if (!dragging_) return false;
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(event->x_root) - drag_dx_,
                    static_cast<int>(event->y_root) - drag_dy_);
    return true;
}

bool Topmost::on_release(GdkEventButton* event) {
    if (!dragging_) return false;
    end_drag();
    // The view saw the press that started the drag; it sees its release too.
    if (event) {
        const int scale = std::max(gtk_widget_get_scale_factor(window_), 1);
        forward_button(false, static_cast<int>(event->x_root * scale), static_cast<int>(event->y_root * scale),
                       event->button, event->state, event->time);
    }
    return true;
}

void Topmost::end_drag() {
    if (!dragging_) return;
    dragging_ = false;
    if (GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_))) gdk_seat_ungrab(seat);
}

}  // namespace shell
