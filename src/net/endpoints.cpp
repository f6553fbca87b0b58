// The process-wide endpoints record: the build's values, replaceable by tests.
#include "net/endpoints.hpp"

#include "net/build_settings.hpp"
#include "util/overridable.hpp"

namespace net {
namespace {

util::Overridable<Endpoints>& current() {
    static util::Overridable<Endpoints> e(Endpoints{build::API_BASE_URL, build::AUTH_SERVICE_URL,
                                                    build::SIGNIN_PAGE_URL, build::AUTH_SERVICE_API_KEY});
    return e;
}

}  // namespace

Endpoints endpoints() { return current().get(); }

void set_endpoints_for_testing(Endpoints e) { current().set(std::move(e)); }

}  // namespace net
