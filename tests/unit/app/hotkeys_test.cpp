// The X11 grabs of the chords that the shortcut grammar produces.
#include "app/shortcut_parse.hpp"
#include "platform/shell/hotkeys.hpp"

#include <gtest/gtest.h>
// After gtest: X.h defines None.
#include <X11/X.h>
#include <X11/keysym.h>

#include <set>
#include <utility>

namespace {

using shell::Chord;
using shell::Key;

Key character(char c) { return static_cast<Key>(c); }
Key function_key(int n) { return static_cast<Key>(static_cast<int>(Key::F1) + n - 1); }

TEST(X11Grab, MapsModifiersAndKeys) {
    struct Row {
        Chord chord;
        unsigned modifiers;
        unsigned keysym;
    };
    const Row rows[] = {
        {{Chord::Ctrl | Chord::Shift, character('S')}, ControlMask | ShiftMask, XK_s},
        {{Chord::Ctrl, function_key(1)}, ControlMask, XK_F1},
        {{Chord::Super | Chord::Alt, function_key(24)}, Mod4Mask | Mod1Mask, XK_F24},
        {{Chord::Ctrl, Key::PageUp}, ControlMask, XK_Prior},
        {{Chord::Alt, Key::Enter}, Mod1Mask, XK_Return},
        {{Chord::Ctrl, character('`')}, ControlMask, XK_grave},
        {{Chord::Shift, function_key(7)}, ShiftMask, XK_F7},
        {{0, function_key(5)}, 0, XK_F5},
        {{Chord::Shift | Chord::Ctrl, character('7')}, ShiftMask | ControlMask, XK_7},
        {{Chord::Super, Key::NumLock}, Mod4Mask, XK_Num_Lock},
        {{Chord::Super, static_cast<Key>(0xff)}, Mod4Mask, 0},  // no key: nothing to grab
    };
    for (const auto& r : rows) {
        auto grab = shell::x11_grab(r.chord);
        EXPECT_EQ(grab.modifiers, r.modifiers) << r.chord.id();
        EXPECT_EQ(grab.keysym, r.keysym) << r.chord.id();
    }
}

// Every key the grammar writes parses back to itself and grabs a key of its own, under every
// modifier set, and each chord has an identifier of its own.
TEST(X11Grab, EveryGrammarKeyHasADistinctGrabAndIdentifier) {
    std::set<std::uint32_t> ids;
    std::set<std::pair<std::uint32_t, std::uint32_t>> grabs;
    int keys = 0;
    auto add = [&](const std::string& text, Key key) {
        auto parsed = app::parse_shortcut_chord(text);
        ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
        EXPECT_EQ(parsed->text, text);
        EXPECT_EQ(parsed->chord.key, key) << text;
        auto grab = shell::x11_grab(parsed->chord);
        EXPECT_NE(grab.keysym, 0u) << text;
        EXPECT_TRUE(grabs.insert({grab.modifiers, grab.keysym}).second) << text;
        EXPECT_TRUE(ids.insert(parsed->chord.id()).second) << text;
    };
    for (int v = 0; v < 256; ++v) {
        const Key key = static_cast<Key>(v);
        const std::string name = app::shortcut_key_name(key);
        if (name.empty()) continue;
        ++keys;
        for (const char* mods : {"Ctrl+Shift+", "Super+", "Alt+Shift+", "Ctrl+Alt+Shift+"}) add(mods + name, key);
    }
    // Letters, digits, the eleven signs, F1-F24 and the twenty named keys.
    EXPECT_EQ(keys, 26 + 10 + 11 + 24 + 20);
    // F13-F24 may stand alone.
    for (int f = 13; f <= 24; ++f) add("F" + std::to_string(f), function_key(f));
}

}  // namespace
