// What the running instance does when a second start hands over to it.
#pragma once

#include "platform/shell.hpp"
#include "platform/shell/single_instance.hpp"

namespace app {

// Shows, restores and focuses the settings window and shows the overlay; the second start's
// command line is not used.
void on_second_instance(shell::Shell& app, const shell::SecondStart& start);

}  // namespace app
