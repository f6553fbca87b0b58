// The updater's trusted public key as the build gives it, in the build settings library of
// net/build_settings.hpp.
#pragma once

namespace updater::build {
extern const char PUBLIC_KEY[];
}  // namespace updater::build
