// The built page's three files, embedded in the program (generated from ui/dist at build time).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace ui_assets {

struct File {
    std::string_view path;  // "/index.html", "/overlay.html", "/assets/shared.js", ...
    std::string_view mime;
    std::span<const unsigned char> bytes;
};

std::span<const File> all();
std::optional<File> find(std::string_view path);

}  // namespace ui_assets
