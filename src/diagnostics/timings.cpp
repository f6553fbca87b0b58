// The process-wide diagnostics timings.
#include "diagnostics/timings.hpp"

#include "util/overridable.hpp"

namespace diagnostics {
namespace {

util::Overridable<Timings> CURRENT;

}  // namespace

Timings timings() { return CURRENT.get(); }

void set_timings_for_testing(Timings t) { CURRENT.set(t); }

}  // namespace diagnostics
