// X11 key grabs for the global shortcuts: one grab per combination with each Lock/NumLock state,
// errors caught through GDK's error trap, presses seen through a filter on the root window. A held
// key reports one press: auto-repeat presses are dropped until the key's release.
#include "platform/shell/hotkeys.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib defines Status as a macro; it would hide util::Status below.
#undef Status

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace shell {
namespace {

constexpr std::uint32_t MODIFIER_BITS = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

// The named keys' symbols, in the order of the enumeration from Key::Space.
constexpr std::array<std::uint32_t, 20> NAMED_SYMBOLS{
    XK_space, XK_Tab,  XK_Return, XK_Escape, XK_BackSpace, XK_Delete, XK_Insert,
    XK_Home,  XK_End,  XK_Prior,  XK_Next,   XK_Up,        XK_Down,   XK_Left,
    XK_Right, XK_Print, XK_Scroll_Lock, XK_Pause, XK_Caps_Lock, XK_Num_Lock};

std::uint32_t key_symbol(Key key) {
    const auto k = static_cast<std::uint32_t>(key);
    // Printable ASCII key symbols are the characters' codes; a letter's symbol is its lower case.
    if (k >= 'A' && k <= 'Z') return XK_a + (k - 'A');
    if (k > 0x20 && k < 0x7f) return k;
    if (key >= Key::F1 && key <= Key::F24) return XK_F1 + (k - static_cast<std::uint32_t>(Key::F1));
    const std::uint32_t named = k - static_cast<std::uint32_t>(Key::Space);
    return key >= Key::Space && named < NAMED_SYMBOLS.size() ? NAMED_SYMBOLS[named] : 0;
}

struct Grab {
    Chord chord;
    std::uint32_t modifiers;  // X11 state bits
    KeyCode keycode;
    bool held = false;  // pressed and not yet released
};

class X11GlobalShortcuts final : public GlobalShortcuts {
public:
    X11GlobalShortcuts(GdkDisplay* display, HotkeyHandler handler)
        : display_(display), xdisplay_(GDK_DISPLAY_XDISPLAY(display)), handler_(std::move(handler)) {
        root_ = gdk_get_default_root_window();
        // Repeats of a held key then come as presses alone, never as release-press pairs.
        Bool supported = False;
        XkbSetDetectableAutoRepeat(xdisplay_, True, &supported);
        gdk_window_add_filter(root_, &X11GlobalShortcuts::filter, this);
    }
    ~X11GlobalShortcuts() override {
        (void)unregister_all();
        gdk_window_remove_filter(root_, &X11GlobalShortcuts::filter, this);
    }
    X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
    X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

    util::Status register_hotkey(const Chord& chord) override {
        const X11Grab grab = x11_grab(chord);
        KeyCode code = grab.keysym ? XKeysymToKeycode(xdisplay_, grab.keysym) : 0;
        if (code == 0) return util::err("the key is not on the keyboard map");
        const ::Window root = DefaultRootWindow(xdisplay_);
        gdk_x11_display_error_trap_push(display_);
        for (unsigned extra : lock_variants())
            XGrabKey(xdisplay_, code, grab.modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
        XSync(xdisplay_, False);
        int error = gdk_x11_display_error_trap_pop(display_);
        if (error != 0) {
            ungrab(code, grab.modifiers);
            if (error == BadAccess) return util::err("the combination is grabbed by another client");
            return util::err("X11 refused the key grab (error " + std::to_string(error) + ")");
        }
        grabs_.push_back({chord, grab.modifiers, code});
        return {};
    }

    util::Status unregister_all() override {
        for (const auto& g : grabs_) ungrab(g.keycode, g.modifiers);
        grabs_.clear();
        return {};
    }

private:
    // The Lock and NumLock states a grab must also cover, so the shortcut works with either on.
    std::array<unsigned, 4> lock_variants() {
        unsigned num = numlock_mask();
        return {0u, static_cast<unsigned>(LockMask), num, LockMask | num};
    }

    unsigned numlock_mask() {
        unsigned mask = 0;
        XModifierKeymap* map = XGetModifierMapping(xdisplay_);
        if (!map) return Mod2Mask;
        KeyCode num = XKeysymToKeycode(xdisplay_, XK_Num_Lock);
        for (int m = 0; m < 8 && num != 0; ++m)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (map->modifiermap[m * map->max_keypermod + k] == num) mask = 1u << m;
        XFreeModifiermap(map);
        return mask ? mask : Mod2Mask;
    }

    void ungrab(KeyCode code, unsigned modifiers) {
        const ::Window root = DefaultRootWindow(xdisplay_);
        gdk_x11_display_error_trap_push(display_);
        for (unsigned extra : lock_variants()) XUngrabKey(xdisplay_, code, modifiers | extra, root);
        XSync(xdisplay_, False);
        gdk_x11_display_error_trap_pop_ignored(display_);
    }

    static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
        auto* self = static_cast<X11GlobalShortcuts*>(data);
        auto* event = static_cast<XEvent*>(native);
        if (event->type == KeyPress) return self->on_press(event->xkey);
        if (event->type == KeyRelease) return self->on_release(event->xkey);
        return GDK_FILTER_CONTINUE;
    }

    GdkFilterReturn on_press(const XKeyEvent& key) {
        const unsigned modifiers = key.state & MODIFIER_BITS;
        for (auto& g : grabs_) {
            if (g.keycode != key.keycode || g.modifiers != modifiers) continue;
            // X11 repeats the press of a held key; only the first one counts.
            if (g.held) return GDK_FILTER_REMOVE;
            g.held = true;
            // Copy first: the handler may re-register and so replace the grab list.
            Chord hit = g.chord;
            handler_(hit, KeyState::Pressed);
            return GDK_FILTER_REMOVE;
        }
        return GDK_FILTER_CONTINUE;
    }

    // The modifiers may be let go before the key, so a release is matched by the key alone.
    GdkFilterReturn on_release(const XKeyEvent& key) {
        for (auto& g : grabs_) {
            if (g.keycode != key.keycode || !g.held) continue;
            g.held = false;
            Chord hit = g.chord;
            handler_(hit, KeyState::Released);
            return GDK_FILTER_REMOVE;
        }
        return GDK_FILTER_CONTINUE;
    }

    GdkDisplay* display_;
    Display* xdisplay_;
    GdkWindow* root_;
    HotkeyHandler handler_;
    std::vector<Grab> grabs_;
};

}  // namespace

X11Grab x11_grab(const Chord& chord) {
    X11Grab grab;
    if (chord.modifiers & Chord::Ctrl) grab.modifiers |= ControlMask;
    if (chord.modifiers & Chord::Shift) grab.modifiers |= ShiftMask;
    if (chord.modifiers & Chord::Alt) grab.modifiers |= Mod1Mask;
    if (chord.modifiers & Chord::Super) grab.modifiers |= Mod4Mask;
    grab.keysym = key_symbol(chord.key);
    return grab;
}

util::Result<std::unique_ptr<GlobalShortcuts>> make_x11_global_shortcuts(HotkeyHandler handler) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return util::err("global shortcuts need an X11 display");
    return std::unique_ptr<GlobalShortcuts>(new X11GlobalShortcuts(display, std::move(handler)));
}

}  // namespace shell
