// OSC time tags: NTP's 64-bit fixed-point time (seconds since 1 January 1900
// in the high 32 bits, the fraction of a second in the low 32) and its
// conversion to and from the system clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace wl::osc {

struct TimeTag {
    // Seconds since 1900 << 32 | fraction. 1 is the special value
    // "immediately"; every other value, 0 included, is a moment in time.
    uint64_t ntp = 1;

    static constexpr TimeTag immediately() { return TimeTag{1}; }
    static constexpr TimeTag fromParts(uint32_t seconds, uint32_t fraction) {
        return TimeTag{uint64_t{seconds} << 32 | fraction};
    }
    constexpr bool isImmediate() const { return ntp == 1; }
    constexpr uint32_t seconds() const { return static_cast<uint32_t>(ntp >> 32); }
    constexpr uint32_t fraction() const { return static_cast<uint32_t>(ntp); }

    friend constexpr bool operator==(TimeTag a, TimeTag b) { return a.ntp == b.ntp; }
    friend constexpr bool operator!=(TimeTag a, TimeTag b) { return a.ntp != b.ntp; }
};

using SystemTime = std::chrono::system_clock::time_point;

// The time tag of a system-clock moment, to the nearest NTP fraction.
// Moments outside the NTP era that holds them wrap as NTP itself does
// (its 32-bit seconds roll over in February 2036).
TimeTag toTimeTag(SystemTime time);

// The current time as a time tag.
TimeTag now();

// Seconds from `reference` to the moment `tag` names: negative when it lies
// in the past. NTP's seconds wrap every 136 years, so the tag is read in the
// era that puts it nearest to `reference`: right across the 2036 rollover,
// and never more than 68 years away. Time tag 0 is thus read as 7 February
// 2036, not 1900. Not for the immediate tag (1), which names no moment.
double secondsFrom(SystemTime reference, TimeTag tag);

// The system-clock moment that `tag` names, read as secondsFrom() reads it
// (nearest to `reference`), rounded to the clock's resolution.
SystemTime toSystemTime(TimeTag tag, SystemTime reference = std::chrono::system_clock::now());

// When a message inside nested bundles is due: the later of its bundle's
// time and the enclosing one's ("immediately" counts as earliest), as an
// inner bundle may not run before its outer one.
TimeTag laterOf(TimeTag outer, TimeTag inner);

} // namespace wl::osc
