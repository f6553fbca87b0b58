// Fuzz target: one text message of the speech backend, as the link reads it.
#include "ipc/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ipc::parse_inbound(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
