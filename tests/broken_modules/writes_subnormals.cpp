// Scales its input into the subnormal range, where a decay that is never
// flushed to zero ends up: every input of magnitude below 8 but not zero
// gives a subnormal output.
#include <cfloat>

#include "tests/broken_modules/broken_module.h"

namespace {

float subnormal(float in) { return in * (FLT_MIN / 8.0f); }
using WritesSubnormals = wl::test::MapsInput<subnormal>;

} // namespace

WLTEST_BROKEN_EXPORTS(WritesSubnormals, "Writes Subnormals")
