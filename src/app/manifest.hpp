// The application manifest: identity, the two windows, the page's shell permissions and the
// embedded page. Fixed at build time.
#pragma once

#include "platform/shell/desktop.hpp"

namespace app {

inline constexpr const char* PRODUCT_NAME = "Tessivane";
inline constexpr const char* APP_VERSION = "0.4.53";
inline constexpr const char* APP_IDENTIFIER = "com.tessivane.desktop";
inline constexpr const char* PACKAGE_NAME = "tessivane-desktop";

// The manifest record handed to the shell; cannot fail.
shell::AppContext build_app_context();

}  // namespace app
