// The time limits and the clock of the account side, with their documented values. Tests shrink
// them through set_timings_for_testing; they are not user settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace auth {

struct Timings {
    std::chrono::milliseconds api_total{15000};      // one account-service request, connect to last byte
    std::chrono::milliseconds refresh_total{10000};  // one token renewal request
    std::chrono::milliseconds preflight{10000};      // the start-up session preflight
    std::chrono::milliseconds login_pause{500};      // before each browser sign-in
    std::chrono::milliseconds login_poll{200};       // the sign-in's look at its result slot
    std::chrono::milliseconds login_deadline{300000};  // the sign-in's wait and the callback server's life
    std::chrono::milliseconds callback_read{10000};  // reading one request of the callback server
    std::uint16_t first_callback_port = 18765;
    std::uint16_t last_callback_port = 18775;
    // Wall clock of the session reuse test.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

Timings timings();
void set_timings_for_testing(Timings t);

}  // namespace auth
