/*
 * Reads the system clock as nanoseconds since its epoch, then scales them to seconds.
 */
#include "clock/clock.h"

#include <chrono>

namespace wl::clock {

double wallClockSeconds() {
    using namespace std::chrono;
    return static_cast<double>(
               duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count()) /
           1e9;
}

} // namespace wl::clock
