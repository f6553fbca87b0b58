// Opens a path or URL in the desktop's default application (xdg-open, spawned without a shell).
#pragma once

#include "util/result.hpp"

#include <string>

namespace process {

// Starts xdg-open with the target as its single argument; does not wait for it.
util::Status open_in_default_app(const std::string& target);

}  // namespace process
