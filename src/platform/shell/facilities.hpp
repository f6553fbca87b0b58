// The shell commands the page may call as "plugin:<group>|<command>": app identity, the calling
// window's title and state, events, dialogs, text files, process exit and restart, autostart.
#pragma once

#include "platform/shell/desktop.hpp"
#include "platform/shell/web_window.hpp"

#include <functional>
#include <string_view>

namespace shell {

struct FacilityHost {
    const AppContext& context;
    Shell& shell;
    std::function<void(int code)> exit;
    std::function<void()> restart;
};

// Runs one shell command ("window|set_title") for the calling window and replies exactly once;
// a command this shell does not offer is refused with "shell command {name} is not allowed".
void run_shell_command(FacilityHost& host, WebWindow& caller, std::string_view name, std::string_view group_command,
                       const nlohmann::json& args, Reply reply);

}  // namespace shell
