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
#include <utility>
#include <vector>

namespace shell {
namespace {

constexpr std::uint32_t MODIFIER_BITS = ControlMask | ShiftMask | Mod1Mask | Mod4Mask;

std::uint32_t modifier_bit(std::string_view name) {
    if (name == "Ctrl" || name == "CmdOrCtrl") return ControlMask;
    if (name == "Shift") return ShiftMask;
    if (name == "Alt") return Mod1Mask;
    if (name == "Super") return Mod4Mask;
    return 0;
}

std::uint32_t key_symbol(std::string_view key) {
    if (key.size() == 1) {
        char c = key[0];
        if (c >= 'A' && c <= 'Z') return XK_a + static_cast<std::uint32_t>(c - 'A');
        if (c >= '0' && c <= '9') return XK_0 + static_cast<std::uint32_t>(c - '0');
        static const std::array<std::pair<char, std::uint32_t>, 11> punctuation{{
            {'\'', XK_apostrophe}, {',', XK_comma}, {'-', XK_minus}, {'.', XK_period},
            {'/', XK_slash}, {';', XK_semicolon}, {'=', XK_equal}, {'[', XK_bracketleft},
            {'\\', XK_backslash}, {']', XK_bracketright}, {'`', XK_grave},
        }};
        for (auto [ch, sym] : punctuation)
            if (ch == c) return sym;
        return 0;
    }
    if (key.size() <= 3 && key[0] == 'F') {
        int n = 0;
        for (char c : key.substr(1)) {
            if (c < '0' || c > '9') return 0;
            n = n * 10 + (c - '0');
        }
        return n >= 1 && n <= 24 ? XK_F1 + static_cast<std::uint32_t>(n - 1) : 0;
    }
    static const std::array<std::pair<std::string_view, std::uint32_t>, 20> named{{
        {"Space", XK_space}, {"Tab", XK_Tab}, {"Enter", XK_Return}, {"Escape", XK_Escape},
        {"Backspace", XK_BackSpace}, {"Delete", XK_Delete}, {"Insert", XK_Insert},
        {"Home", XK_Home}, {"End", XK_End}, {"PageUp", XK_Prior}, {"PageDown", XK_Next},
        {"Up", XK_Up}, {"Down", XK_Down}, {"Left", XK_Left}, {"Right", XK_Right},
        {"PrintScreen", XK_Print}, {"ScrollLock", XK_Scroll_Lock}, {"Pause", XK_Pause},
        {"CapsLock", XK_Caps_Lock}, {"NumLock", XK_Num_Lock},
    }};
    for (auto [name, sym] : named)
        if (name == key) return sym;
    return 0;
}

struct Grab {
    Hotkey hotkey;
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

    util::Status register_hotkey(const Hotkey& hotkey) override {
        KeyCode code = XKeysymToKeycode(xdisplay_, hotkey.keysym);
        if (code == 0) return util::err("the key is not on the keyboard map");
        const ::Window root = DefaultRootWindow(xdisplay_);
        gdk_x11_display_error_trap_push(display_);
        for (unsigned extra : lock_variants())
            XGrabKey(xdisplay_, code, hotkey.modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
        XSync(xdisplay_, False);
        int error = gdk_x11_display_error_trap_pop(display_);
        if (error != 0) {
            ungrab(code, hotkey.modifiers);
            if (error == BadAccess) return util::err("the combination is grabbed by another client");
            return util::err("X11 refused the key grab (error " + std::to_string(error) + ")");
        }
        grabs_.push_back({hotkey, code});
        return {};
    }

    util::Status unregister_all() override {
        for (const auto& g : grabs_) ungrab(g.keycode, g.hotkey.modifiers);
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
            if (g.keycode != key.keycode || g.hotkey.modifiers != modifiers) continue;
            // X11 repeats the press of a held key; only the first one counts.
            if (g.held) return GDK_FILTER_REMOVE;
            g.held = true;
            // Copy first: the handler may re-register and so replace the grab list.
            Hotkey hit = g.hotkey;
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
            Hotkey hit = g.hotkey;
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

util::Result<Hotkey> parse_hotkey(std::string_view text) {
    Hotkey h;
    h.text = std::string(text);
    std::string_view rest = text;
    for (size_t plus; (plus = rest.find('+')) != std::string_view::npos && plus > 0;) {
        std::uint32_t bit = modifier_bit(rest.substr(0, plus));
        if (bit == 0) return util::err("unsupported modifier '" + std::string(rest.substr(0, plus)) + "'");
        h.modifiers |= bit;
        rest.remove_prefix(plus + 1);
    }
    h.keysym = key_symbol(rest);
    if (h.keysym == 0) return util::err("unsupported key '" + std::string(rest) + "'");
    const bool function_key = h.keysym >= XK_F1 && h.keysym <= XK_F24;
    if (!function_key && (h.modifiers & ~static_cast<std::uint32_t>(ShiftMask)) == 0)
        return util::err("a shortcut needs Ctrl, Alt or Super unless its key is F1-F24");
    // Key symbols used here fit in 16 bits; the modifier bits (at most bit 6) go above them.
    h.id = (h.modifiers << 16) | (h.keysym & 0xffffu);
    return h;
}

util::Result<std::unique_ptr<GlobalShortcuts>> make_x11_global_shortcuts(HotkeyHandler handler) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return util::err("global shortcuts need an X11 display");
    return std::unique_ptr<GlobalShortcuts>(new X11GlobalShortcuts(display, std::move(handler)));
}

}  // namespace shell
