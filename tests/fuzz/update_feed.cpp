// Fuzz target: the update feed's answer read against the running version, and the version rule
// on the version it offers.
#include "updater/feed.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto info = updater::read_feed(std::string_view(reinterpret_cast<const char*>(data), size), "0.4.53");
    if (!info || !*info) return 0;
    auto newer = updater::compare_versions((*info)->version, "0.4.53");
    if (!newer || *newer != 1) std::abort();
    (void)(*info)->to_page().dump();
    return 0;
}
