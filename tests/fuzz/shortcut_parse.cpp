// Fuzz target: the global-shortcut parser. Its normalised spelling parses to itself.
#include "app/shortcut_parse.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = app::parse_shortcut(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    auto again = app::parse_shortcut(*parsed);
    if (!again || *again != *parsed) std::abort();
    return 0;
}
