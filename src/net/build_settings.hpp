// The build's service addresses and client key. They are compiled into a build settings library
// of their own, which each program chooses (CMakeLists.txt: TESSIVANE_BUILD_SETTINGS).
#pragma once

namespace net::build {
extern const char API_BASE_URL[];
extern const char AUTH_SERVICE_URL[];
extern const char SIGNIN_PAGE_URL[];
extern const char AUTH_SERVICE_API_KEY[];
}  // namespace net::build
