// Opens a path or URL in the desktop's default application (xdg-open, spawned without a shell).
#pragma once

#include "util/result.hpp"

#include <functional>
#include <string>

namespace process {

// How xdg-open ended: success for exit status 0, else its status or signal as the error.
using OpenerEnded = std::function<void(util::Status)>;

// Starts xdg-open with the target as its single argument; does not wait for it. `ended`, when
// given, is called once, from another thread, when xdg-open has ended.
util::Status open_in_default_app(const std::string& target, OpenerEnded ended = {});

// What opens a target as open_in_default_app does: that function in the program, a stand-in in a test.
using Opener = std::function<util::Status(const std::string& target, OpenerEnded ended)>;

}  // namespace process
