/*
 * Implements the monotonic clock and the sleeps on POSIX. sleepMs waits for an absolute monotonic
 * deadline, so an interruption can never lengthen the wait. sleepSeconds instead restarts a
 * relative sleep from the time that nanosleep writes back as still left.
 */
#include <cerrno>
#include <ctime>

#include "clock/clock.h"

namespace wl::clock {
namespace {

// An absolute deadline: a signal that cuts the sleep short resumes it for
// exactly the time still left.
void sleepUntil(timespec deadline) {
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

} // namespace

double monotonicSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleepMs(int32_t ms) {
    if (ms <= 0)
        return;
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // One carry is enough because both parts stay below 1e9: a clock at 0.9 s past a second plus
    // 250 ms gives tv_nsec 1.15e9, which becomes one more second and 0.15e9.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    sleepUntil(deadline);
}

void sleepSeconds(double seconds) {
    if (!(seconds > 0))
        return;
    const auto whole = static_cast<time_t>(seconds);
    timespec ts{whole, static_cast<long>((seconds - static_cast<double>(whole)) * 1e9)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace wl::clock
