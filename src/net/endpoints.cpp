// The process-wide endpoints record: the build's values, replaceable by tests.
#include "net/endpoints.hpp"

#include "net/build_settings.hpp"

#include <mutex>

namespace net {
namespace {

std::mutex ENDPOINTS_LOCK;

Endpoints& current() {
    static Endpoints e{build::API_BASE_URL, build::AUTH_SERVICE_URL, build::SIGNIN_PAGE_URL,
                       build::AUTH_SERVICE_API_KEY};
    return e;
}

}  // namespace

Endpoints endpoints() {
    std::lock_guard lock(ENDPOINTS_LOCK);
    return current();
}

void set_endpoints_for_testing(Endpoints e) {
    std::lock_guard lock(ENDPOINTS_LOCK);
    current() = std::move(e);
}

}  // namespace net
