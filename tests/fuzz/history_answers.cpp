// Fuzz target: the history tool's three answers (list, clear, export) as the commands read them.
#include "models/history.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto page = models::read_history_page(text)) (void)page->dump();
    (void)models::read_clear_answer(text);
    if (auto exported = models::read_export_answer(text)) (void)exported->dump();
    return 0;
}
