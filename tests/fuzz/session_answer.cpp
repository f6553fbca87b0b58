// Fuzz target: the account service's answer to a hosted session's creation.
#include "auth/session_info.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)auth::read_session_info(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
