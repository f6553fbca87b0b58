// The region a page reports painting (rounded rectangles in CSS pixels), read from its message and
// turned into the rectangles of a window shape in device pixels.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <vector>

namespace shell {

struct RoundedRect {
    double x = 0, y = 0, width = 0, height = 0, radius = 0;
};

struct ShapeRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const ShapeRect&) const = default;
};

// The rectangles of a report: an array of {x, y, width, height, radius?} with finite numbers;
// nothing when it is not one. Entries without area are left out.
std::optional<std::vector<RoundedRect>> read_painted_region(const nlohmann::json& report);

// Rectangles that together cover the rounded rectangles at `scale` device pixels per CSS pixel:
// whole pixels that the rectangle covers at least half, corner rows inset along the arc.
std::vector<ShapeRect> shape_rects(const std::vector<RoundedRect>& region, int scale);

}  // namespace shell
