// Writes not-a-number on every sample, as a filter whose state has blown up.
#include <limits>

#include "tests/broken_modules/broken_module.h"

namespace {

float notANumber(float) { return std::numeric_limits<float>::quiet_NaN(); }
using WritesNan = wl::test::MapsInput<notANumber>;

} // namespace

WLTEST_BROKEN_EXPORTS(WritesNan, "Writes Nan")
