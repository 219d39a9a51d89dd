// The RealtimeCheck class on Linux: each check hands its calls to the audio
// thread (audio_thread_posix.cpp) and reads their tally. README.md tells how
// the checks work.
#include "realtime/realtime_check_posix_internal.h"

#include <memory>
#include <string>
#include <vector>

namespace wl::realtime {

// Calling AudioThread::get() here starts the audio thread, or marks it broken, before any check
// runs rather than inside the first run().
RealtimeCheck::RealtimeCheck() : tally_(std::make_unique<Tally>()) { AudioThread::get(); }

RealtimeCheck::~RealtimeCheck() = default;

void RealtimeCheck::run(void (*call)(void *), void *context) {
    AudioThread &thread = AudioThread::get();
    // With no audio thread, the call runs on the caller's own thread and tally_ stays untouched,
    // so counts() reports zero for it.
    if (thread.broken) {
        call(context);
        return;
    }
    thread.run(call, context, tally_.get());
}

void RealtimeCheck::runHost(void (*body)(void *), void *context) {
    AudioThread &thread = AudioThread::get();
    if (thread.broken) {
        body(context);
        return;
    }
    // A null tally makes the audio thread run body without counting anything it does.
    thread.run(body, context, nullptr);
}

RealtimeCounts RealtimeCheck::counts() const {
    RealtimeCounts c;
    c.heapAllocations = tally_->heap;
    c.locks = tally_->locks;
    // Each nonzero slot is added to the total and to a name. A number with no name is keyed by its
    // number instead: slot 999 becomes "syscall 999".
    for (int nr = 0; nr < Tally::kSlots; ++nr) {
        const uint64_t n = tally_->calls[nr];
        if (n == 0)
            continue;
        c.systemCalls += n;
        const char *name = systemCallName(nr);
        c.systemCallsByName[name != nullptr ? name : "syscall " + std::to_string(nr)] += n;
    }
    if (tally_->otherCalls != 0) {
        c.systemCalls += tally_->otherCalls;
        c.systemCallsByName["call of another ABI"] += tally_->otherCalls;
    }
    return c;
}

void RealtimeCheck::clear() {
    // measureStack is a setting, not a count, so it survives the reset. stackBytes and every count
    // go back to zero.
    const bool measure = tally_->measureStack;
    *tally_ = Tally{};
    tally_->measureStack = measure;
}

void RealtimeCheck::setMeasureStack(bool on) { tally_->measureStack = on; }

size_t RealtimeCheck::stackBytes() const { return tally_->stackBytes; }

bool RealtimeCheck::measuresStack() { return !AudioThread::get().broken; }

bool RealtimeCheck::checks(RealtimeKind kind) {
    const AudioThread &thread = AudioThread::get();
    switch (kind) {
    case RealtimeKind::HeapAllocation:
        return thread.heapChecked;
    case RealtimeKind::Lock:
        return thread.locksChecked;
    case RealtimeKind::SystemCall:
        return thread.systemCallsChecked;
    }
    return false;
}

std::vector<std::string> RealtimeCheck::notes() { return AudioThread::get().notes; }

// HostCode raises this thread's tlQuiet for its lifetime, so countingTally() returns null and
// nothing is counted. Being a counter, it nests.
RealtimeCheck::HostCode::HostCode() { ++tlQuiet; }
RealtimeCheck::HostCode::~HostCode() { --tlQuiet; }

} // namespace wl::realtime
