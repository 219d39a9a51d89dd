// On Windows the real-time checks are not made: calls still run where they
// are made, nothing is counted, and one line says so.
#include <gtest/gtest.h>

#include "realtime/realtime_check.h"

namespace {

using wl::realtime::RealtimeCheck;
using wl::realtime::RealtimeKind;

TEST(RealtimeCheck, RunsCallsUncheckedAndSaysSoOnce) {
    RealtimeCheck check;
    int value = 0;
    check.run([&] {
        auto *p = new int(7);
        value = *p;
        delete p;
    });
    EXPECT_EQ(value, 7);
    EXPECT_TRUE(check.counts().clean());
    for (RealtimeKind kind :
         {RealtimeKind::HeapAllocation, RealtimeKind::Lock, RealtimeKind::SystemCall})
        EXPECT_FALSE(RealtimeCheck::checks(kind)) << wl::realtime::realtimeKindName(kind);
    const auto notes = RealtimeCheck::notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("not checked on Windows"), std::string::npos) << notes[0];
}

} // namespace
