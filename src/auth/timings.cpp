// The process-wide account timings.
#include "auth/timings.hpp"

#include "util/overridable.hpp"

namespace auth {
namespace {

util::Overridable<Timings>& current() {
    static util::Overridable<Timings> t;
    return t;
}

}  // namespace

Timings timings() { return current().get(); }

void set_timings_for_testing(Timings t) { current().set(std::move(t)); }

}  // namespace auth
