// Painted region to window shape.
#include "platform/shell/shape.hpp"

#include <algorithm>
#include <cmath>

namespace shell {
namespace {

// Far beyond any window, well inside an int.
constexpr double LIMIT = 1 << 20;

// Clamping comes before rounding because converting an out-of-range double to int is undefined;
// 5e9 becomes 1048576.
int px(double v) { return static_cast<int>(std::lround(std::clamp(v, -LIMIT, LIMIT))); }

}  // namespace

std::optional<std::vector<RoundedRect>> read_painted_region(const nlohmann::json& report) {
    if (!report.is_array()) return std::nullopt;
    std::vector<RoundedRect> out;
    for (const auto& entry : report) {
        // One malformed entry rejects the whole report, whereas an entry without area is merely
        // skipped.
        if (!entry.is_object()) return std::nullopt;
        auto number = [&](const char* key, bool required) -> std::optional<double> {
            auto it = entry.find(key);
            // Only the radius is optional, and it defaults to 0, a square corner.
            if (it == entry.end()) return required ? std::nullopt : std::optional<double>(0.0);
            if (!it->is_number() || !std::isfinite(it->get<double>())) return std::nullopt;
            return it->get<double>();
        };
        auto x = number("x", true), y = number("y", true), w = number("width", true), h = number("height", true);
        auto r = number("radius", false);
        if (!x || !y || !w || !h || !r) return std::nullopt;
        if (*w <= 0 || *h <= 0) continue;
        // The radius is held to half the shorter side: 20 on a 40 by 10 rectangle becomes 5.
        out.push_back({*x, *y, *w, *h, std::clamp(*r, 0.0, std::min(*w, *h) / 2)});
    }
    return out;
}

std::vector<ShapeRect> shape_rects(const std::vector<RoundedRect>& region, int scale) {
    const double s = std::max(scale, 1);
    std::vector<ShapeRect> out;
    for (const auto& r : region) {
        // Edges are rounded, not sizes, so rectangles that share an edge in CSS pixels still meet
        // without a gap.
        const int left = px(r.x * s), top = px(r.y * s), right = px((r.x + r.width) * s),
                  bottom = px((r.y + r.height) * s);
        if (right <= left || bottom <= top) continue;
        const double radius = r.radius * s;
        // Capping at half the height keeps the top and bottom arcs from overlapping.
        const int arc_rows = std::min(static_cast<int>(std::ceil(radius)), (bottom - top) / 2);
        // The inset of a row at `d` pixels from the top or bottom edge, measured at its middle.
        auto inset = [&](int d) {
            // For radius 4, row 0 has dy 3.5 and inset 4 - 1.94, rounded to 2; row 1 gives 1, rows
            // 2 and 3 give 0. The max keeps the root real when a tiny radius is smaller than dy.
            const double dy = radius - (d + 0.5);
            return px(radius - std::sqrt(std::max(radius * radius - dy * dy, 0.0)));
        };
        // Each pass emits a row and its mirror image from the bottom edge.
        for (int d = 0; d < arc_rows; ++d) {
            const int in = inset(d);
            if (right - left - 2 * in <= 0) continue;
            out.push_back({left + in, top + d, right - left - 2 * in, 1});
            out.push_back({left + in, bottom - 1 - d, right - left - 2 * in, 1});
        }
        // The straight middle is a single rectangle; a 10 pixel height with 4 arc rows leaves 2.
        if (bottom - top - 2 * arc_rows > 0)
            out.push_back({left, top + arc_rows, right - left, bottom - top - 2 * arc_rows});
    }
    return out;
}

}  // namespace shell
