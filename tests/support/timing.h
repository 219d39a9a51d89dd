// The shared monotonic clock (subprocess/) in the milliseconds tests count in.
#pragma once

#include "subprocess/subprocess.h"

namespace wltest {

inline double monotonicMs() { return wl::subprocess::monotonicSeconds() * 1000.0; }
inline void sleepMs(int ms) { wl::subprocess::sleepSeconds(ms / 1000.0); }

} // namespace wltest
