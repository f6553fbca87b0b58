// The shortcut grammar and the shortcut settings with their defaults.
#include "app/shortcut_parse.hpp"

#include <gtest/gtest.h>

namespace {

#define MODIFIER_REQUIRED "Ctrl, Alt or Super is required (F1-F24 may stand alone or with Shift)"

struct Case {
    const char* input;
    const char* expected;  // normalised text, or the error text
    bool ok;
};

TEST(ParseShortcut, NormalisesOrFailsWithTheExactText) {
    const Case cases[] = {
        {"ctrl+shift+s", "Ctrl+Shift+S", true},
        {"Shift+Ctrl+S", "Shift+Ctrl+S", true},
        {"Ctrl+Control+S", "Ctrl+S", true},
        {"Cmd+Option+k", "Super+Alt+K", true},
        {"commandorcontrol+f1", "CmdOrCtrl+F1", true},
        {"Meta+Win+Super+1", "Super+1", true},
        {" shift + ctrl + s ", "Shift+Ctrl+S", true},
        {"\xc2\xa0" "Ctrl+S\xe3\x80\x80", "Ctrl+S", true},
        {"Ctrl+F010", "Ctrl+F10", true},
        {"Ctrl+F24", "Ctrl+F24", true},
        {"Ctrl+pageup", "Ctrl+PageUp", true},
        {"alt+PRINTSCREEN", "Alt+PrintScreen", true},
        {"Ctrl+/", "Ctrl+/", true},
        {"Ctrl+`", "Ctrl+`", true},
        {"Ctrl+\\", "Ctrl+\\", true},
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
        {"S", "invalid shortcut 'S': " MODIFIER_REQUIRED, false},
        {" s ", "invalid shortcut ' s ': " MODIFIER_REQUIRED, false},
        {"Nope", "invalid shortcut 'Nope': unknown key 'Nope'", false},
    };
    for (const auto& c : cases) {
        auto r = app::parse_shortcut(c.input);
        ASSERT_EQ(r.ok(), c.ok) << c.input;
        EXPECT_EQ(c.ok ? r.value() : r.error(), c.expected) << c.input;
    }
}

// Shift alone would take a typing key (a capital letter, a shifted sign, Tab) from every program.
TEST(ParseShortcut, TypingKeysNeedCtrlAltOrSuper) {
    const Case cases[] = {
        {"Shift+S", "invalid shortcut 'Shift+S': " MODIFIER_REQUIRED, false},
        {"Shift+C", "invalid shortcut 'Shift+C': " MODIFIER_REQUIRED, false},
        {"shift+1", "invalid shortcut 'shift+1': " MODIFIER_REQUIRED, false},
        {"Shift+/", "invalid shortcut 'Shift+/': " MODIFIER_REQUIRED, false},
        {"Shift+Tab", "invalid shortcut 'Shift+Tab': " MODIFIER_REQUIRED, false},
        {"Shift+Space", "invalid shortcut 'Shift+Space': " MODIFIER_REQUIRED, false},
        {"Shift+Shift+Enter", "invalid shortcut 'Shift+Shift+Enter': " MODIFIER_REQUIRED, false},
        {"Tab", "invalid shortcut 'Tab': " MODIFIER_REQUIRED, false},
        {"Shift++", "invalid shortcut 'Shift++': empty segment", false},
        {"Shift+!", "invalid shortcut 'Shift+!': unknown key '!'", false},
        {"F5", "F5", true},
        {" f012 ", "F12", true},
        {"Shift+F24", "Shift+F24", true},
        {"Shift+Ctrl+S", "Shift+Ctrl+S", true},
        {"Alt+Shift+S", "Alt+Shift+S", true},
        {"Shift+Super+Tab", "Shift+Super+Tab", true},
        {"Shift+CmdOrCtrl+1", "Shift+CmdOrCtrl+1", true},
    };
    for (const auto& c : cases) {
        auto r = app::parse_shortcut(c.input);
        ASSERT_EQ(r.ok(), c.ok) << c.input;
        EXPECT_EQ(c.ok ? r.value() : r.error(), c.expected) << c.input;
    }
}

// Texts that differ only in the order or the spelling of their modifiers grab the same keys.
TEST(ParseShortcut, ChordsCompareModifierSetsAndKeys) {
    struct Pair {
        const char* a;
        const char* b;
        bool same;
    };
    const Pair pairs[] = {
        {"Ctrl+Shift+S", "Shift+Ctrl+S", true},
        {"Ctrl+S", "CmdOrCtrl+S", true},
        {"Ctrl+CmdOrCtrl+S", "Ctrl+S", true},
        {"Super+Alt+K", "Option+Cmd+k", true},
        {"F5", "f05", true},
        {"Ctrl+Shift+S", "Ctrl+S", false},
        {"Ctrl+S", "Super+S", false},
        {"Ctrl+F1", "Ctrl+1", false},
        {"Shift+F5", "F5", false},
    };
    for (const auto& p : pairs) {
        auto a = app::parse_shortcut_chord(p.a);
        auto b = app::parse_shortcut_chord(p.b);
        ASSERT_TRUE(a.ok() && b.ok()) << p.a << " / " << p.b;
        EXPECT_EQ(a->chord == b->chord, p.same) << p.a << " / " << p.b;
    }
}

TEST(ParseShortcut, EveryOutputParsesToItself) {
    for (const char* s : {"Ctrl+Shift+S", "Super+Alt+K", "CmdOrCtrl+F1", "Alt+;", "Shift+F12", "F24"}) {
        auto r = app::parse_shortcut(s);
        ASSERT_TRUE(r.ok()) << s;
        EXPECT_EQ(r.value(), s);
    }
}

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
        if (row.present) s.extra["shortcuts"] = row.section;
        auto [overlay, lock] = app::default_shortcuts(s);
        EXPECT_EQ(overlay, row.overlay) << row.section.dump();
        EXPECT_EQ(lock, row.lock) << row.section.dump();
    }
}

}  // namespace
