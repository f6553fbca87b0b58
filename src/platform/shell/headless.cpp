// Delayed tasks shared by both shells, and the exit of the headless one.
#include "platform/shell/headless.hpp"

#include "util/runtime.hpp"

#include <boost/asio/steady_timer.hpp>

#include <cstdlib>
#include <system_error>
#include <thread>

namespace shell {

void run_on_runtime_after(std::chrono::nanoseconds delay, std::function<void()> task) {
    // The handler holds a shared pointer to its own timer. Without it the timer would be destroyed
    // on return, which cancels the wait.
    auto timer = std::make_shared<boost::asio::steady_timer>(util::runtime::io(), delay);
    timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
        // A cancelled wait arrives with an error code, and its task is dropped.
        if (!ec) task();
    });
}

bool run_on_thread_after(std::chrono::nanoseconds delay, std::function<void()> task) {
    // The std::thread constructor throws system_error when no thread can be started.
    try {
        std::thread([delay, task = std::move(task)] {
            std::this_thread::sleep_for(delay);
            task();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void Headless::exit(int code) { std::exit(code); }

}  // namespace shell
