// The shared monotonic clock (clock/) in the milliseconds tests count in.
#pragma once

#include "clock/clock.h"

namespace wl::test {

inline double monotonicMs() { return wl::clock::monotonicSeconds() * 1000.0; }
inline void sleepMs(int ms) { wl::clock::sleepSeconds(ms / 1000.0); }

} // namespace wl::test
