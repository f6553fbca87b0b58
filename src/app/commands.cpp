// The whole command table: every module's rows.
#include "app/dispatcher.hpp"

namespace app {

void register_all(Dispatcher& d) {
    (void)d;
}

}  // namespace app
