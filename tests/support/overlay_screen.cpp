// Finding the overlay window with xdotool and measuring its red with ImageMagick.
#include "support/overlay_screen.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace support {

std::string wait_for_overlay_window(std::chrono::milliseconds limit) {
    std::string id;
    const bool one = poll_until(limit, [&] {
        auto out = run_output("xdotool search --onlyvisible --name '^Tessivane Subtitle$'");
        id = out ? *out : "";
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        return !id.empty() && id.find('\n') == std::string::npos;
    });
    return one ? id : "";
}

long red_amount(const std::string& window, const std::filesystem::path& keep_as) {
    if (!run_output("import -screen -window " + window + " " + keep_as.string())) return -1;
    auto out = run_output("convert " + keep_as.string() + " -fx 'max(r-max(g,b),0)' -format '%[fx:mean*w*h]' info:");
    return out ? std::lround(std::stod(*out)) : -1;
}

long settled_red_amount(const std::string& window, const std::filesystem::path& keep_as,
                        std::chrono::milliseconds limit) {
    long last = red_amount(window, keep_as);
    poll_until(limit, [&] {
        const long now = red_amount(window, keep_as);
        const bool same = now >= 0 && last >= 0 && std::abs(now - last) <= std::max(last, 1L) / 50;
        last = now;
        return same;
    });
    return last;
}

}  // namespace support
