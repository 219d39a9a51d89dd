// What the parts of the real-time check on Linux share: the tally of a
// checked call and the thread-local state that finds it. README.md tells how
// they work.
#pragma once

#include <cstddef>
#include <cstdint>

#include "realtime/realtime_check.h"

namespace wl::realtime {

// Written only by the audio thread during a checked call, read by the caller
// after it: the hand-off orders the two.
struct RealtimeCheck::Tally {
    static constexpr int kSlots = 1024; // above every x86 system call number
    uint64_t heap = 0;
    uint64_t locks = 0;
    uint64_t calls[kSlots] = {};
    uint64_t otherCalls = 0; // numbers beyond the table, or another ABI's
    bool measureStack = false;
    size_t stackBytes = 0; // the deepest call so far
};

using Tally = RealtimeCheck::Tally;

// Inline, with their initial values in sight, so that every part reads them
// directly: an extern thread_local is reached through a call that looks for
// its initialisation, in the interposers and the SIGSYS handler too.
// The tally of the checked call this thread is running, or null.
__attribute__((tls_model("initial-exec"))) inline thread_local Tally *tlTally = nullptr;
// Above zero inside an interposer or host code: nothing more is counted.
__attribute__((tls_model("initial-exec"))) inline thread_local int tlQuiet = 0;

inline Tally *countingTally() { return tlQuiet == 0 ? tlTally : nullptr; }

} // namespace wl::realtime
