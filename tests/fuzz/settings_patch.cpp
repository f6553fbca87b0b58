// Fuzz target: the settings patch of the page's save, merged into the default record; whatever
// the merge leaves, the file writer writes and the reader reads back unchanged.
#include "config/patch.hpp"
#include "own_app_folder.hpp"  // the merge logs the keys it passes through
#include "util/json_read.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto patch = util::json::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!patch) return 0;
    config::Settings settings;
    config::merge_settings_patch(settings, patch->value, std::nullopt);
    auto text = config::settings_to_text(settings);
    if (!text) return 0;
    auto again = config::parse_settings(*text);
    if (!again || !(*again == settings)) std::abort();
    return 0;
}
