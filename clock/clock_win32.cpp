#include <windows.h>

#include "clock/clock.h"

namespace wl::clock {

double monotonicSeconds() {
    static const double ticksPerSecond = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / ticksPerSecond;
}

// Sleep is not cut short by anything a program here can receive; INT32_MAX
// stays below INFINITE, so every sleep ends.
void sleepMs(int32_t ms) {
    if (ms > 0)
        Sleep(static_cast<DWORD>(ms));
}

void sleepSeconds(double seconds) {
    if (seconds > 0)
        Sleep(static_cast<DWORD>(seconds * 1000.0));
}

} // namespace wl::clock
