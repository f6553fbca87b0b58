// Fuzz target: the global-shortcut parser. Its normalised spelling parses to itself, with the same
// chord.
#include "app/shortcut_parse.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = app::parse_shortcut_chord(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    auto again = app::parse_shortcut_chord(parsed->text);
    if (!again || again->text != parsed->text || !(again->chord == parsed->chord)) std::abort();
    return 0;
}
