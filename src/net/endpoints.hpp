// Where the service lives: the build's addresses and client key, read once per process. Tests
// point the process at local fakes with set_endpoints_for_testing.
#pragma once

#include <string>

namespace net {

struct Endpoints {
    std::string api_base_url;          // account service, no trailing slash
    std::string auth_service_url;      // hosted authentication service, no trailing slash
    std::string signin_page_url;       // browser sign-in page
    std::string auth_service_api_key;  // client key of the authentication service; may be empty
};

// The current endpoints (the build's values unless a test replaced them).
Endpoints endpoints();
void set_endpoints_for_testing(Endpoints e);

}  // namespace net
