// Fuzz target: the strict JSON reader, with and without refusing repeated keys; whatever it
// accepts is a value the writer can serialise.
#include "util/json_read.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (bool reject : {false, true}) {
        auto parsed = util::json::parse_strict(text, {.reject_duplicate_keys = reject});
        if (parsed) (void)parsed->value.dump();
    }
    return 0;
}
