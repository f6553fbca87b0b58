// The shortcut grammar and the shortcut settings with their defaults.
#include "app/shortcut_parse.hpp"

#include <gtest/gtest.h>

namespace {

// Checks shortcut parsing from three sides: the normalised text or exact error of parse_shortcut,
// the equality of the chords from parse_shortcut_chord, and the pair that default_shortcuts picks
// from the settings. Each test walks a table and prints the failing row. Expected errors are built
// by joining adjacent string literals, so RULE closes every refusal of a chord that is well formed
// but too common, and must match the parser's wording to the letter.
#define RULE "a global shortcut needs two of Ctrl, Alt, Shift and Super, or Super with a key, or one of F13-F24 alone"
// For one typing key without a modifier, such as S or Tab; a bare F1-F12 gets the FKEY text
// further down.
#define TYPED "a key alone is typed in every program; " RULE

struct Case {
    const char* input;
    const char* expected;  // normalised text, or the error text
    bool ok;
};

// Modifiers keep their typed order and take one spelling each: Cmd, Meta and Win become Super,
// Option becomes Alt, while CmdOrCtrl stays a word of its own. Repeats are dropped, so
// Ctrl+Control+Alt+S gives Ctrl+Alt+S. Space around a segment is trimmed and F010 loses its zero
// to give F10, but error texts quote the input untrimmed.
TEST(ParseShortcut, NormalisesOrFailsWithTheExactText) {
    // The literal with \xa0 is split before Ctrl because a hex escape swallows every hex digit
    // that follows it, and C is one.
    const Case cases[] = {
        {"ctrl+shift+s", "Ctrl+Shift+S", true},
        {"Shift+Ctrl+S", "Shift+Ctrl+S", true},
        {"Ctrl+Control+Alt+S", "Ctrl+Alt+S", true},
        {"Cmd+Option+k", "Super+Alt+K", true},
        {"commandorcontrol+shift+f1", "CmdOrCtrl+Shift+F1", true},
        {"Meta+Win+Super+1", "Super+1", true},
        {" shift + ctrl + s ", "Shift+Ctrl+S", true},
        {"\xc2\xa0" "Ctrl+Alt+S\xe3\x80\x80", "Ctrl+Alt+S", true},
        {"Ctrl+Shift+F010", "Ctrl+Shift+F10", true},
        {"Ctrl+Shift+F24", "Ctrl+Shift+F24", true},
        {"Ctrl+alt+pageup", "Ctrl+Alt+PageUp", true},
        {"super+PRINTSCREEN", "Super+PrintScreen", true},
        {"Ctrl+Shift+/", "Ctrl+Shift+/", true},
        {"Ctrl+Alt+`", "Ctrl+Alt+`", true},
        {"Ctrl+Alt+\\", "Ctrl+Alt+\\", true},
        {"Ctrl+F0", "invalid shortcut 'Ctrl+F0': unknown key 'F0'", false},
        {"Ctrl+F25", "invalid shortcut 'Ctrl+F25': unknown key 'F25'", false},
        {"Ctrl+Esc", "invalid shortcut 'Ctrl+Esc': unknown key 'Esc'", false},
        {"Ctrl+!", "invalid shortcut 'Ctrl+!': unknown key '!'", false},
        {"Ctrl+\xc3\xa9", "invalid shortcut 'Ctrl+\xc3\xa9': unknown key '\xc3\xa9'", false},
        {"Ctrl+", "invalid shortcut 'Ctrl+': empty segment", false},
        {"Ctrl++S", "invalid shortcut 'Ctrl++S': empty segment", false},
        {"+", "invalid shortcut '+': empty segment", false},
        {"Ctrl+ +S", "invalid shortcut 'Ctrl+ +S': empty segment", false},
        {"   ", "shortcut is empty", false},
        {"", "shortcut is empty", false},
        {"Ctrl+Shift", "invalid shortcut 'Ctrl+Shift': missing a non-modifier key", false},
        {"S+Ctrl", "invalid shortcut 'S+Ctrl': the key must be the last segment", false},
        {"Ctrl+A+B", "invalid shortcut 'Ctrl+A+B': the key must be the last segment", false},
        {"S", "invalid shortcut 'S': " TYPED, false},
        {" s ", "invalid shortcut ' s ': " TYPED, false},
        {"Nope", "invalid shortcut 'Nope': unknown key 'Nope'", false},
    };
    for (const auto& c : cases) {
        auto r = app::parse_shortcut(c.input);
        // Stops at the first row with the wrong outcome, since the next check picks value() or
        // error() by the row's flag, not by the result.
        ASSERT_EQ(r.ok(), c.ok) << c.input;
        EXPECT_EQ(c.ok ? r.value() : r.error(), c.expected) << c.input;
    }
}

// A global shortcut takes nothing other programs use: their editing and window chords, their
// function keys, the desktop's own chords and every typing key.
TEST(ParseShortcut, AGlobalShortcutTakesNothingOtherProgramsUse) {
// Modifiers are counted after repeats are folded: Shift+Shift+Enter is still Shift with one key,
// whereas Ctrl+Shift+S has two and passes. Grammar errors win over this rule, so "Shift++" reports
// an empty segment.
#define EDITING "Ctrl with one key is what programs use for editing (Ctrl+A, Ctrl+C, Ctrl+V, Ctrl+S); " RULE
#define WINDOWS "Alt with one key is what programs and the desktop use for menus and windows (Alt+Tab, Alt+F4); " RULE
#define SHIFTED "Shift with one key types a capital letter or a sign; " RULE
#define FKEY "F1-F12 alone are other programs' keys (help, reload, full screen); " RULE
// Holds for Ctrl and Alt without a further modifier: Ctrl+Shift+Alt+Delete passes, and so does
// Ctrl+Alt+F13. The argument must be a string literal, as it is joined to its neighbours.
#define DESKTOP(k) "Ctrl+Alt+" k " is the desktop's own (log out, end the display, switch to a console); " RULE
    const Case cases[] = {
        {"Ctrl+A", "invalid shortcut 'Ctrl+A': " EDITING, false},
        {"Ctrl+C", "invalid shortcut 'Ctrl+C': " EDITING, false},
        {"ctrl+v", "invalid shortcut 'ctrl+v': " EDITING, false},
        {"CmdOrCtrl+Z", "invalid shortcut 'CmdOrCtrl+Z': " EDITING, false},
        {"Ctrl+F5", "invalid shortcut 'Ctrl+F5': " EDITING, false},
        {"Alt+Tab", "invalid shortcut 'Alt+Tab': " WINDOWS, false},
        {"Alt+F4", "invalid shortcut 'Alt+F4': " WINDOWS, false},
        {"Shift+S", "invalid shortcut 'Shift+S': " SHIFTED, false},
        {"Shift+Tab", "invalid shortcut 'Shift+Tab': " SHIFTED, false},
        {"Shift+Shift+Enter", "invalid shortcut 'Shift+Shift+Enter': " SHIFTED, false},
        {"Shift+F24", "invalid shortcut 'Shift+F24': " SHIFTED, false},
        {"F5", "invalid shortcut 'F5': " FKEY, false},
        {" f012 ", "invalid shortcut ' f012 ': " FKEY, false},
        {"Tab", "invalid shortcut 'Tab': " TYPED, false},
        {"Ctrl+Alt+Delete", "invalid shortcut 'Ctrl+Alt+Delete': " DESKTOP("Delete"), false},
        {"Alt+Ctrl+Backspace", "invalid shortcut 'Alt+Ctrl+Backspace': " DESKTOP("Backspace"), false},
        {"Ctrl+Alt+F2", "invalid shortcut 'Ctrl+Alt+F2': " DESKTOP("F2"), false},
        {"Shift++", "invalid shortcut 'Shift++': empty segment", false},
        {"F13", "F13", true},
        {"f24", "F24", true},
        {"Super+L", "Super+L", true},
        {"Super+F5", "Super+F5", true},
        {"Ctrl+Alt+L", "Ctrl+Alt+L", true},
        {"Ctrl+Shift+S", "Ctrl+Shift+S", true},
        {"Shift+Ctrl+S", "Shift+Ctrl+S", true},
        {"Alt+Shift+Tab", "Alt+Shift+Tab", true},
        {"Ctrl+Shift+Alt+Delete", "Ctrl+Shift+Alt+Delete", true},
        {"Ctrl+Alt+F13", "Ctrl+Alt+F13", true},
        {"Shift+Super+Tab", "Shift+Super+Tab", true},
        {"Shift+CmdOrCtrl+1", "Shift+CmdOrCtrl+1", true},
    };
    for (const auto& c : cases) {
        auto r = app::parse_shortcut(c.input);
        ASSERT_EQ(r.ok(), c.ok) << c.input;
        EXPECT_EQ(c.ok ? r.value() : r.error(), c.expected) << c.input;
    }
    // The defaults follow the rule.
    EXPECT_TRUE(app::parse_shortcut(app::DEFAULT_TOGGLE_OVERLAY).ok());
    // A default that broke the rule could not stand in for a stored shortcut that breaks it.
    EXPECT_TRUE(app::parse_shortcut(app::DEFAULT_TOGGLE_LOCK).ok());
}

// Texts that differ only in the order or the spelling of their modifiers grab the same keys.
TEST(ParseShortcut, ChordsCompareModifierSetsAndKeys) {
    struct Pair {
        const char* a;
        const char* b;
        bool same;
    };
    // Ctrl and CmdOrCtrl give equal chords here although their normalised texts stay different, so
    // duplicates have to be found by chord and not by text. Sharing the key is not enough:
    // Super+F15 and F15 differ by a modifier.
    const Pair pairs[] = {
        {"Ctrl+Shift+S", "Shift+Ctrl+S", true},
        {"Ctrl+Alt+S", "CmdOrCtrl+Alt+S", true},
        {"Ctrl+CmdOrCtrl+Alt+S", "Ctrl+Alt+S", true},
        {"Super+Alt+K", "Option+Cmd+k", true},
        {"F15", "f015", true},
        {"Ctrl+Shift+S", "Ctrl+Alt+S", false},
        {"Ctrl+Alt+S", "Super+S", false},
        {"Ctrl+Shift+F1", "Ctrl+Shift+1", false},
        {"Super+F15", "F15", false},
    };
    for (const auto& p : pairs) {
        auto a = app::parse_shortcut_chord(p.a);
        auto b = app::parse_shortcut_chord(p.b);
        ASSERT_TRUE(a.ok() && b.ok()) << p.a << " / " << p.b;
        EXPECT_EQ(a->chord == b->chord, p.same) << p.a << " / " << p.b;
    }
}

// Normalised text is what gets saved and later parsed again, so a second pass must leave it
// unchanged.
TEST(ParseShortcut, EveryOutputParsesToItself) {
    for (const char* s : {"Ctrl+Shift+S", "Super+Alt+K", "CmdOrCtrl+Shift+F1", "Alt+Shift+;", "Super+F12", "F24"}) {
        auto r = app::parse_shortcut(s);
        ASSERT_TRUE(r.ok()) << s;
        EXPECT_EQ(r.value(), s);
    }
}

// Each key falls back by itself when it is absent, not a string or blank; a section that is not an
// object gives both defaults. The text is trimmed but not checked: "bad text" comes through, and
// so does Alt+O, which parse_shortcut would refuse as Alt with one key.
TEST(DefaultShortcuts, FallsBackPerKey) {
    struct Row {
        nlohmann::json section;
        bool present;
        const char* overlay;
        const char* lock;
    };
    const Row rows[] = {
        {nullptr, false, "Ctrl+Shift+S", "Ctrl+Shift+L"},
        {nlohmann::json::array(), true, "Ctrl+Shift+S", "Ctrl+Shift+L"},
        {{{"toggle_overlay", " Alt+O "}, {"toggle_lock", 5}}, true, "Alt+O", "Ctrl+Shift+L"},
        {{{"toggle_overlay", "Alt+O"}, {"toggle_lock", "   "}}, true, "Alt+O", "Ctrl+Shift+L"},
        {{{"toggle_lock", "bad text"}}, true, "Ctrl+Shift+S", "bad text"},
    };
    for (const auto& row : rows) {
        config::Settings s;
        // The first row leaves the key out altogether, which is not the same input as a stored
        // null.
        if (row.present) s.extra["shortcuts"] = row.section;
        auto [overlay, lock] = app::default_shortcuts(s);
        EXPECT_EQ(overlay, row.overlay) << row.section.dump();
        EXPECT_EQ(lock, row.lock) << row.section.dump();
    }
}

}  // namespace
