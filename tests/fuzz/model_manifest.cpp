// Fuzz target: the model manifest. What it reads is written as the cache file, and the cache file
// reads back to the same text.
#include "models/manifest.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto manifest = models::parse_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!manifest) return 0;
    auto text = models::manifest_to_text(*manifest);
    if (!text) return 0;
    auto again = models::parse_manifest(*text);
    if (!again) std::abort();
    auto text_again = models::manifest_to_text(*again);
    if (!text_again || *text_again != *text) std::abort();
    return 0;
}
