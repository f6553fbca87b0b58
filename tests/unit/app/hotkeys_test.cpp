// The X11 shortcut parser accepts every text the shortcut grammar produces.
#include "app/shortcut_parse.hpp"
#include "platform/shell/hotkeys.hpp"

#include <gtest/gtest.h>
// After gtest: X.h defines None.
#include <X11/X.h>
#include <X11/keysym.h>

#include <set>

namespace {

TEST(ParseHotkey, MapsModifiersAndKeys) {
    struct Row {
        const char* text;
        unsigned modifiers;
        unsigned keysym;
    };
    const Row rows[] = {
        {"Ctrl+Shift+S", ControlMask | ShiftMask, XK_s},
        {"CmdOrCtrl+F1", ControlMask, XK_F1},
        {"Super+Alt+F24", Mod4Mask | Mod1Mask, XK_F24},
        {"Ctrl+PageUp", ControlMask, XK_Prior},
        {"Alt+Enter", Mod1Mask, XK_Return},
        {"Ctrl+`", ControlMask, XK_grave},
        {"Shift+F7", ShiftMask, XK_F7},
        {"F5", 0, XK_F5},
        {"Shift+Ctrl+7", ShiftMask | ControlMask, XK_7},
    };
    for (const auto& r : rows) {
        auto h = shell::parse_hotkey(r.text);
        ASSERT_TRUE(h.ok()) << r.text << ": " << h.error();
        EXPECT_EQ(h->modifiers, r.modifiers) << r.text;
        EXPECT_EQ(h->keysym, r.keysym) << r.text;
    }
    for (const char* refused : {"S", "Shift+S", "Shift+Tab", "Ctrl+Esc"})
        EXPECT_FALSE(shell::parse_hotkey(refused).ok()) << refused;
}

TEST(ParseHotkey, EveryGrammarKeyHasADistinctIdentifier) {
    std::set<std::uint32_t> ids;
    std::vector<std::string> keys = {"Space", "Tab", "Enter", "Escape", "Backspace", "Delete",
                                     "Insert", "Home", "End", "PageUp", "PageDown", "Up", "Down",
                                     "Left", "Right", "PrintScreen", "ScrollLock", "Pause",
                                     "CapsLock", "NumLock"};
    for (char c = 'A'; c <= 'Z'; ++c) keys.emplace_back(1, c);
    for (char c = '0'; c <= '9'; ++c) keys.emplace_back(1, c);
    for (char c : std::string("',-./;=[\\]`")) keys.emplace_back(1, c);
    for (int f = 1; f <= 24; ++f) keys.push_back("F" + std::to_string(f));
    auto add = [&](const std::string& text) {
        auto normalised = app::parse_shortcut(text);
        ASSERT_TRUE(normalised.ok()) << text;
        auto h = shell::parse_hotkey(normalised.value());
        ASSERT_TRUE(h.ok()) << normalised.value() << ": " << h.error();
        EXPECT_TRUE(ids.insert(h->id).second) << normalised.value();
    };
    for (const char* mods : {"Ctrl+Shift+", "Super+", "Alt+Shift+", "Ctrl+Alt+Shift+"})
        for (const auto& k : keys) add(mods + k);
    // F13-F24 may stand alone.
    for (int f = 13; f <= 24; ++f) add("F" + std::to_string(f));
}

}  // namespace
