// The desktop shell as the subsystems see it: events to the pages, windows by label, monitors.
// The GTK/WebKit implementation lives in platform/shell/; tests use the fake in tests/support/.
#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

namespace shell {

class Shell {
public:
    virtual ~Shell() = default;
    // Emits a named event with its payload to every page. May be called from any thread.
    virtual void emit(std::string_view event, const nlohmann::json& payload) = 0;
};

}  // namespace shell
