// The clocks and sleeps that programs and libraries share (farcuesend's
// waits, the relay's time tags, wlhost's runs, starting other programs), one
// implementation per platform, with nothing but the platform behind it.
#pragma once

#include <cstdint>

namespace wl::clock {

// Seconds from an arbitrary start, never going back.
double monotonicSeconds();
// Seconds since 1970 by the system clock, which other programs share.
double wallClockSeconds();
// Returns once `ms` milliseconds have passed, however often the sleep is
// interrupted on the way. Zero or less returns at once.
void sleepMs(int32_t ms);
// The same for a time in seconds.
void sleepSeconds(double seconds);

} // namespace wl::clock
