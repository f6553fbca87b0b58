// Pure placement arithmetic: fitting a rectangle into a monitor, the overlay's default place and
// the physical frame. All in 64-bit floating point, converted with saturation.
#include "overlay/overlay.hpp"

#include "config/updaters.hpp"
#include "util/numeric.hpp"

#include <algorithm>

namespace overlay {
namespace {

// Turns saved or default overlay coordinates into a place on a monitor, working in logical units,
// which are physical pixels divided by the monitor's scale factor. The fit and the default both
// return logical values together with the scale they were computed for, and physical_frame needs
// that same scale to get back to pixels. The last two functions go the other way, from pixels to
// logical units.
struct Bounds {
    double left, top, right, bottom;
};

Bounds logical(const shell::Monitor& m) {
    double s = m.scale_factor;
    double left = m.x / s, top = m.y / s;
    return {left, top, left + m.width / s, top + m.height / s};
}

}  // namespace

std::optional<MonitorFit> fit_to_monitors(const std::optional<std::vector<shell::Monitor>>& monitors,
                                          const std::optional<shell::Monitor>& primary, std::int32_t x,
                                          std::int32_t y, std::uint32_t width, std::uint32_t height) {
    const shell::Monitor* chosen = nullptr;
    if (monitors) {
        for (const auto& m : *monitors) {
            Bounds r = logical(m);
            // Right and bottom edges are exclusive, so a shared border belongs to one monitor:
            // with two 1920-wide monitors side by side at scale 1, x = 1920 misses the first and
            // matches the second. Different scales can make logical areas overlap; then the first
            // in the list wins.
            if (r.left <= x && x < r.right && r.top <= y && y < r.bottom) {
                chosen = &m;
                break;
            }
        }
    }
    if (!chosen) {
        // With no primary given, the result only tells whether a listed monitor holds the point;
        // find_monitor_at uses it that way.
        if (!primary) return std::nullopt;
        chosen = &*primary;
    }
    Bounds r = logical(*chosen);
    double w = std::max(std::min<double>(width, r.right - r.left), 1.0);
    double h = std::max(std::min<double>(height, r.bottom - r.top), 1.0);
    std::uint32_t wu = util::saturate<std::uint32_t>(w), hu = util::saturate<std::uint32_t>(h);
    // The far edge is applied last, with the size already cut to the monitor: on 0 to 1920, x =
    // 1800 and width 400 give min(1800, 1520) = 1520.
    double fx = std::min(std::max<double>(x, r.left), r.right - wu);
    double fy = std::min(std::max<double>(y, r.top), r.bottom - hu);
    return MonitorFit{util::saturate<std::int32_t>(fx), util::saturate<std::int32_t>(fy), wu, hu, chosen->scale_factor};
}

Placement default_placement(const std::optional<shell::Monitor>& primary, std::uint32_t width,
                            std::uint32_t height) {
    if (!primary) return Placement{20, 20, width, height, 1.0};
    const shell::Monitor& m = *primary;
    double s = m.scale_factor;
    // Centred, but at least 20 from the left edge even when the window is wider than the monitor:
    // 1920 wide with width 800 gives 560. The size itself is not cut here.
    double x = m.x / s + std::max((m.width / s - width) * 0.5, 20.0);
    double y = m.y / s + std::max(m.height / s - height - 80.0, 20.0);
    return Placement{util::saturate<std::int32_t>(x), util::saturate<std::int32_t>(y), width, height, s};
}

PhysicalFrame physical_frame(const Placement& p) {
    double s = p.scale_factor;
    // Written as a negation so that a NaN scale also lands here; the logical values then pass
    // unscaled.
    if (!(s > 0))
        return PhysicalFrame{{p.x, p.y}, util::saturate<std::int32_t>(static_cast<double>(p.width)),
                             util::saturate<std::int32_t>(static_cast<double>(p.height))};
    return PhysicalFrame{{util::round_saturate<std::int32_t>(p.x * s), util::round_saturate<std::int32_t>(p.y * s)}, util::round_saturate<std::int32_t>(p.width * s), util::round_saturate<std::int32_t>(p.height * s)};
}

LogicalSize to_logical_size(std::int32_t width, std::int32_t height, double s) {
    // At least 1 each way, so a tiny physical size never becomes 0. Positions get no such floor,
    // as they may be negative.
    return {std::max(config::physical_to_logical(width, s), 1), std::max(config::physical_to_logical(height, s), 1)};
}

LogicalRect to_logical_rect(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, double s) {
    LogicalSize size = to_logical_size(width, height, s);
    return {config::physical_to_logical(x, s), config::physical_to_logical(y, s), size.width, size.height};
}

}  // namespace overlay
