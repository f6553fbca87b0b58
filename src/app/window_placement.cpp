// The settings panel's place beside the overlay.
#include "app/window_placement.hpp"

#include "overlay/saturate.hpp"

namespace app {

shell::Position panel_beside_overlay(shell::Position o, shell::Size osz, const shell::Monitor& m,
                                     std::uint32_t panel_width) {
    double s = m.scale_factor;
    double margin = 10, pw = panel_width;
    if (s > 0) {
        margin = std::round(10 * s);
        pw = std::round(panel_width * s);
    }
    // Doubles hold every sum of these 32-bit values exactly, so nothing wraps.
    double monitor_right = static_cast<double>(m.x) + m.width;
    double overlay_right = static_cast<double>(o.x) + osz.width;
    double px = monitor_right - overlay_right >= pw + margin ? overlay_right + margin : o.x - pw - margin;
    double py = o.y;
    if (s > 0) return {overlay::round_i32(px / s), overlay::round_i32(py / s)};
    return {overlay::saturate_i32(px), overlay::saturate_i32(py)};
}

shell::Position logical_to_physical(shell::Position p, double scale) {
    if (!(scale > 0)) return p;
    return {overlay::round_i32(p.x * scale), overlay::round_i32(p.y * scale)};
}

}  // namespace app
