// The process-wide timings of the backend link.
#include "ipc/timings.hpp"

namespace ipc {

Timings& timings() {
    static Timings t;
    return t;
}

}  // namespace ipc
