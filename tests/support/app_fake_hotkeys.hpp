// A global-shortcut facility without a display: records grabs and refuses the shortcuts it is told to.
#pragma once

#include "app/shortcut_parse.hpp"
#include "platform/shell/hotkeys.hpp"

#include <set>
#include <string>
#include <vector>

namespace fake {

class FakeShortcuts : public shell::GlobalShortcuts {
public:
    util::Status register_hotkey(const shell::Chord& chord) override {
        for (const auto& text : taken)
            if (app::parse_shortcut_chord(text).value().chord == chord) return util::err("taken by another client");
        registered.push_back(chord);
        return {};
    }
    util::Status unregister_all() override {
        ++unregister_calls;
        registered.clear();
        if (fail_unregister) return util::err("no display");
        return {};
    }

    std::set<std::string> taken;  // shortcuts whose grab fails
    bool fail_unregister = false;
    int unregister_calls = 0;
    std::vector<shell::Chord> registered;
};

}  // namespace fake
