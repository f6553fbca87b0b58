// The process-wide timings of the backend link.
#include "ipc/timings.hpp"

#include "util/overridable.hpp"

namespace ipc {
namespace {

util::Overridable<Timings> CURRENT;

}  // namespace

Timings timings() { return CURRENT.get(); }

void set_timings_for_testing(Timings t) { CURRENT.set(t); }

}  // namespace ipc
