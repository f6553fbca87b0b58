// A global-shortcut facility without a display: records grabs and refuses the texts it is told to.
#pragma once

#include "platform/shell/hotkeys.hpp"

#include <set>
#include <string>
#include <vector>

namespace fake {

class FakeShortcuts : public shell::GlobalShortcuts {
public:
    util::Status register_hotkey(const shell::Hotkey& hotkey) override {
        if (taken.count(hotkey.text)) return util::err("taken by another client");
        registered.push_back(hotkey);
        return {};
    }
    util::Status unregister_all() override {
        ++unregister_calls;
        registered.clear();
        if (fail_unregister) return util::err("no display");
        return {};
    }

    std::set<std::string> taken;  // normalised texts whose grab fails
    bool fail_unregister = false;
    int unregister_calls = 0;
    std::vector<shell::Hotkey> registered;
};

}  // namespace fake
