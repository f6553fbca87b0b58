// The second-instance hand-over in the running instance. Every window failure is ignored.
#include "app/second_instance.hpp"

#include "config/log.hpp"

namespace app {

void on_second_instance(shell::Shell& app, const shell::SecondStart&) {
    config::log_info("APP", "second instance detected; focusing existing windows");
    if (auto settings = app.window("settings")) {
        (void)settings->show();
        (void)settings->unminimize();
        (void)settings->set_focus();
    }
    if (auto overlay = app.window("overlay")) (void)overlay->show();
}

}  // namespace app
