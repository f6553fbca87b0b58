// The shortcut grammar and the shortcut settings with their defaults.
#include "app/shortcut_parse.hpp"

#include <gtest/gtest.h>

namespace {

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
        {"S", "invalid shortcut 'S': at least one modifier (Ctrl/Shift/Alt/Super) is required", false},
        {" s ", "invalid shortcut ' s ': at least one modifier (Ctrl/Shift/Alt/Super) is required", false},
        {"Nope", "invalid shortcut 'Nope': unknown key 'Nope'", false},
    };
    for (const auto& c : cases) {
        auto r = app::parse_shortcut(c.input);
        ASSERT_EQ(r.ok(), c.ok) << c.input;
        EXPECT_EQ(c.ok ? r.value() : r.error(), c.expected) << c.input;
    }
}

TEST(ParseShortcut, EveryOutputParsesToItself) {
    for (const char* s : {"Ctrl+Shift+S", "Super+Alt+K", "CmdOrCtrl+F1", "Alt+;", "Shift+NumLock"}) {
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
