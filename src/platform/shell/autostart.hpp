// Start at login: the XDG autostart entry ~/.config/autostart/{identifier}.desktop.
#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <string>

namespace shell::autostart {

// $XDG_CONFIG_HOME (else ~/.config)/autostart/{identifier}.desktop.
std::filesystem::path entry_path(const std::string& identifier);
// Writes the entry that starts `executable` with no arguments.
util::Status enable(const std::string& identifier, const std::string& name, const std::filesystem::path& executable);
util::Status disable(const std::string& identifier);
bool is_enabled(const std::string& identifier);

}  // namespace shell::autostart
