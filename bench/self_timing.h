// Timing for the self-timing benchmarks (those that build where Google
// Benchmark is missing, the 32-bit ones among them).
#pragma once

#include <chrono>

namespace wl::bench {

// Nanoseconds per call of `f`, over `calls` calls in a row.
template <class F> double nsPerCall(long calls, F &&f) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    for (long n = 0; n < calls; ++n)
        f();
    const std::chrono::duration<double, std::nano> took = Clock::now() - start;
    return took.count() / static_cast<double>(calls);
}

} // namespace wl::bench
