// Fuzz target: the settings file reader. What it reads, the writer writes back, and the reader
// reads that text again to the same record.
#include "config/settings.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto settings = config::parse_settings(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!settings) return 0;
    auto text = config::settings_to_text(*settings);
    if (!text) return 0;
    auto again = config::parse_settings(*text);
    if (!again || !(*again == *settings)) std::abort();
    return 0;
}
