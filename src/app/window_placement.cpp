// The settings panel's first place, clear of the overlay.
#include "app/window_placement.hpp"

#include "util/numeric.hpp"

#include <algorithm>

namespace app {

// Sides are compared in physical pixels, the unit of the overlay and monitor, so the logical panel
// size and margin are scaled up first and the chosen corner is divided back on return. At scale
// 1.5 a 640x540 panel takes 960x810 with a margin of 15; an overlay spanning 100 to 400 on a 1920
// wide monitor gives px 415, returned as 277.
shell::Position panel_clear_of_overlay(shell::Position o, shell::Size osz, const shell::Monitor& m,
                                       shell::Size panel) {
    double s = m.scale_factor;
    double margin = 10, pw = panel.width, ph = panel.height;
    if (s > 0) {
        margin = std::round(10 * s);
        pw = std::round(panel.width * s);
        ph = std::round(panel.height * s);
    }
    // Doubles hold every sum of these 32-bit values exactly, so nothing wraps.
    double monitor_left = m.x, monitor_top = m.y;
    double monitor_right = monitor_left + m.width, monitor_bottom = monitor_top + m.height;
    double overlay_right = static_cast<double>(o.x) + osz.width;
    double overlay_bottom = static_cast<double>(o.y) + osz.height;
    // std::clamp needs its lower bound not above its upper one; the max keeps that true for a
    // panel wider than the monitor, which then starts at the left edge.
    double centred = std::clamp(o.x + (osz.width - pw) / 2, monitor_left, std::max(monitor_left, monitor_right - pw));
    double px = o.x - pw - margin, py = o.y;
    if (monitor_right - overlay_right >= pw + margin) {
        px = overlay_right + margin;
    } else if (o.x - monitor_left >= pw + margin) {
        px = o.x - pw - margin;
    } else if (o.y - monitor_top >= ph + margin) {
        px = centred, py = o.y - ph - margin;
    } else if (monitor_bottom - overlay_bottom >= ph + margin) {
        px = centred, py = overlay_bottom + margin;
    }
    if (s > 0) return {util::round_saturate<std::int32_t>(px / s), util::round_saturate<std::int32_t>(py / s)};
    return {util::saturate<std::int32_t>(px), util::saturate<std::int32_t>(py)};
}

shell::Position logical_to_physical(shell::Position p, double scale) {
    // Written as a negation so that a NaN scale also returns the position unchanged.
    if (!(scale > 0)) return p;
    return {util::round_saturate<std::int32_t>(p.x * scale), util::round_saturate<std::int32_t>(p.y * scale)};
}

}  // namespace app
