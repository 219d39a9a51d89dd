#include "osc/time_tag.h"

#include <cmath>

namespace wl::osc {

namespace {

// From 1 January 1900 (NTP's epoch) to 1 January 1970 (the system clock's).
constexpr int64_t kNtpToUnixSeconds = 2208988800;
constexpr int64_t kNanosPerSecond = 1000000000;

// tag - reference in NTP units (2^-32 s), read in the nearest era: the
// difference of the 64-bit values, taken modulo 2^64, as a signed number.
int64_t unitsBetween(TimeTag reference, TimeTag tag) {
    const uint64_t d = tag.ntp - reference.ntp;
    if (d <= uint64_t{INT64_MAX})
        return static_cast<int64_t>(d);
    return -static_cast<int64_t>(~d) - 1;
}

} // namespace

TimeTag toTimeTag(SystemTime time) {
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    int64_t seconds = ns / kNanosPerSecond;
    int64_t rest = ns % kNanosPerSecond;
    if (rest < 0) {
        rest += kNanosPerSecond;
        --seconds;
    }
    // rest < 2^30, so rest << 32 fits. Rounded to nearest, the fraction of
    // 999999999 ns is still below 2^32: it never carries into the seconds.
    const uint64_t fraction =
        ((static_cast<uint64_t>(rest) << 32) + kNanosPerSecond / 2) / kNanosPerSecond;
    // NTP seconds wrap modulo 2^32, as the conversion to unsigned does.
    const auto ntpSeconds =
        static_cast<uint32_t>(static_cast<uint64_t>(seconds + kNtpToUnixSeconds));
    return TimeTag::fromParts(ntpSeconds, static_cast<uint32_t>(fraction));
}

TimeTag now() { return toTimeTag(std::chrono::system_clock::now()); }

double secondsFrom(SystemTime reference, TimeTag tag) {
    return std::ldexp(static_cast<double>(unitsBetween(toTimeTag(reference), tag)), -32);
}

SystemTime toSystemTime(TimeTag tag, SystemTime reference) {
    const int64_t units = unitsBetween(toTimeTag(reference), tag);
    // Whole seconds (at most 2^31 of them) and the fraction apart, so the
    // product with 10^9 cannot overflow.
    const int64_t seconds =
        units >= 0 ? units / (int64_t{1} << 32) : -((-units - 1) / (int64_t{1} << 32)) - 1;
    const auto fraction = static_cast<uint64_t>(units - seconds * (int64_t{1} << 32));
    const auto nanos = static_cast<int64_t>(
        (fraction * static_cast<uint64_t>(kNanosPerSecond) + (uint64_t{1} << 31)) >> 32);
    const std::chrono::nanoseconds offset(seconds * kNanosPerSecond + nanos);
    return reference + std::chrono::round<SystemTime::duration>(offset);
}

TimeTag laterOf(TimeTag outer, TimeTag inner) {
    if (inner.isImmediate())
        return outer;
    if (outer.isImmediate())
        return inner;
    return unitsBetween(outer, inner) > 0 ? inner : outer;
}

} // namespace wl::osc
