// The backend link's public face: link state and command sending, the client task, backend
// process control and the wire protocol.
#pragma once

#include "ipc/backend.hpp"
#include "ipc/client.hpp"
#include "ipc/link_state.hpp"
#include "ipc/protocol.hpp"
#include "ipc/timings.hpp"
