// overlay-look: the end-to-end tests' look at the overlay for scripts (the demonstration): the
// red of the subtitle text (font colour #ff0000) measured on the screen where the window is.
//   overlay-look WINDOW PICTURE                  prints the red amount now (the idle baseline)
//   overlay-look WINDOW PICTURE ABOVE SECONDS    waits until the red amount exceeds ABOVE and the
//                                                picture has settled; prints it, exits 1 when it
//                                                did not within SECONDS
// PICTURE keeps the last look.
#include "support/overlay_screen.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: overlay-look WINDOW PICTURE [ABOVE SECONDS]\n");
        return 2;
    }
    const std::string window = argv[1];
    const std::filesystem::path picture = argv[2];
    if (argc == 3) {
        const long now = support::red_amount(window, picture);
        if (now < 0) return 1;
        std::printf("%ld\n", now);
        return 0;
    }
    const long above = std::atol(argv[3]);
    const std::chrono::milliseconds limit{static_cast<long long>(std::atof(argv[4]) * 1000)};
    long red = -1;
    const bool shown = support::poll_until(limit, [&] {
        red = support::red_amount(window, picture);
        return red > above;
    });
    if (!shown) {
        std::fprintf(stderr, "overlay-look: red amount %ld, not above %ld\n", red, above);
        return 1;
    }
    // The page cross-fades from its idle text: the settled picture is the one kept.
    red = support::settled_red_amount(window, picture, limit / 4);
    std::printf("%ld\n", red);
    return red > above ? 0 : 1;
}
