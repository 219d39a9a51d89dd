// Time tags against the system clock: the epochs, the fraction, and NTP's
// rollover in 2036.
#include "osc/time_tag.h"

#include <gtest/gtest.h>

namespace {

using namespace wl::osc;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Seconds from the NTP epoch to the Unix epoch, that is, the NTP seconds at Unix time 0.
constexpr uint32_t kUnixEpochNtp = 2208988800u;

// Builds a system-clock instant from Unix seconds and nanoseconds; negative seconds give instants
// before the Unix epoch.
SystemTime unixTime(int64_t s, int64_t ns = 0) {
    return SystemTime(
        std::chrono::duration_cast<SystemTime::duration>(seconds(s) + nanoseconds(ns)));
}

TEST(OscTimeTag, ConvertsToAndFromTheSystemClock) {
    EXPECT_EQ(toTimeTag(unixTime(0)), TimeTag::fromParts(kUnixEpochNtp, 0));
    // Half a second is half of 2^32 in the fraction, 0x80000000; a quarter is 0x40000000.
    EXPECT_EQ(toTimeTag(unixTime(1, 500000000)),
              TimeTag::fromParts(kUnixEpochNtp + 1, 0x80000000u));
    EXPECT_EQ(toTimeTag(unixTime(-1, 250000000)),
              TimeTag::fromParts(kUnixEpochNtp - 1, 0x40000000u));
    // The largest fraction stays within its second.
    EXPECT_EQ(toTimeTag(unixTime(0, 999999999)), TimeTag::fromParts(kUnixEpochNtp, 0xFFFFFFFCu));

    // Unix second 2085978496 is 2^32 minus kUnixEpochNtp, where NTP's 32-bit seconds wrap to 0.
    const SystemTime moments[] = {unixTime(1700000000, 123456789), unixTime(0),
                                  unixTime(2085978495, 999999999), // just before the rollover
                                  unixTime(2085978496, 1),         // just after it
                                  unixTime(2500000000, 500000000)};
    for (const SystemTime t : moments) {
        const TimeTag tag = toTimeTag(t);
        // The reference lies 30 years after each instant, well within the 68 years, half of the
        // 2^32-second era, either side that the nearest era covers.
        const auto back = toSystemTime(tag, t + std::chrono::hours(24 * 365 * 30));
        EXPECT_LE(std::chrono::abs(back - t), nanoseconds(1)) << tag.ntp;
        EXPECT_NEAR(secondsFrom(t, tag), 0.0, 1e-9);
    }
}

TEST(OscTimeTag, ReadsTagsInTheEraNearestTheReference) {
    // 6 s before NTP's seconds wrap, and 4 s after.
    const SystemTime beforeWrap = unixTime(int64_t{0x100000000} - kUnixEpochNtp - 6);
    EXPECT_EQ(toTimeTag(beforeWrap).seconds(), 0xFFFFFFFAu);
    // From 0xFFFFFFFA to the wrap is 6 s, plus 4.5 s past it: 10.5.
    EXPECT_DOUBLE_EQ(secondsFrom(beforeWrap, TimeTag::fromParts(4, 0x80000000u)), 10.5);
    EXPECT_DOUBLE_EQ(secondsFrom(beforeWrap + seconds(20), TimeTag::fromParts(0xFFFFFFFAu, 0)),
                     -20.0);
    // The reference lies about 12 years before the wrap, close enough that tag 4 is read in the
    // next era.
    EXPECT_EQ(toSystemTime(TimeTag::fromParts(4, 0), unixTime(1700000000)),
              beforeWrap + seconds(10));
    // Time tag 0 is that same instant of 2036, not 1900.
    EXPECT_EQ(toSystemTime(TimeTag::fromParts(0, 0), unixTime(1700000000)),
              beforeWrap + seconds(6));
    // Tag kUnixEpochNtp is Unix time 0, 1.7e9 s before the reference and within 2^31 s of it, so
    // it lies in the past.
    EXPECT_LT(secondsFrom(unixTime(1700000000), TimeTag::fromParts(kUnixEpochNtp, 0)), 0.0);
}

TEST(OscTimeTag, LaterOfTreatsImmediatelyAsEarliest) {
    const TimeTag now = TimeTag::fromParts(0xE5000000u, 0);
    const TimeTag later = TimeTag::fromParts(0xE5000001u, 0);
    // 3 minus 0xE5000000, taken modulo 2^32, is 0x1B000003, below 2^31, so the tag counts as
    // later.
    const TimeTag pastWrap = TimeTag::fromParts(3, 0); // after 2036: later than `now`
    const TimeTag imm = TimeTag::immediately();
    struct Case {
        TimeTag outer, inner, expected;
    };
    const Case cases[] = {{imm, imm, imm},           {imm, now, now},          {now, imm, now},
                          {now, later, later},       {later, now, later},      {now, now, now},
                          {now, pastWrap, pastWrap}, {pastWrap, now, pastWrap}};
    for (const Case &c : cases)
        EXPECT_EQ(laterOf(c.outer, c.inner), c.expected) << c.outer.ntp << " " << c.inner.ntp;
}

} // namespace
