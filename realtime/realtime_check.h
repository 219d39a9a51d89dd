// Real-time safety of process calls: a call run through RealtimeCheck::run
// happens on a dedicated "audio" thread, and whatever it does that can make
// an audio thread wait is counted: heap allocations and frees, lock
// operations (futex calls included) and every other system call. Code
// outside those calls is never counted.
//
// Where a check cannot be made (Windows; no seccomp, as under qemu's user
// emulation) the calls still run, checks() says false for that kind and
// notes() says why in one line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace wl::realtime {

enum class RealtimeKind { HeapAllocation, Lock, SystemCall };

// "heap allocation", "lock", "system call".
const char *realtimeKindName(RealtimeKind kind);

struct RealtimeCounts {
    uint64_t heapAllocations = 0; // allocations and frees, every form
    uint64_t locks = 0;           // lock functions and futex calls
    uint64_t systemCalls = 0;     // every other system call
    std::map<std::string, uint64_t> systemCallsByName;

    uint64_t count(RealtimeKind kind) const;
    bool clean() const { return heapAllocations == 0 && locks == 0 && systemCalls == 0; }
    // One line per kind that was counted, such as "heap allocation: 2" or
    // "system call: 3 (getpid 1, write 2)"; nothing when clean.
    std::vector<std::string> faults() const;
};

class RealtimeCheck {
  public:
    // The first one in a process starts the audio thread, which then stays
    // for the life of the process.
    RealtimeCheck();
    ~RealtimeCheck();
    RealtimeCheck(const RealtimeCheck &) = delete;
    RealtimeCheck &operator=(const RealtimeCheck &) = delete;

    // Runs call(context) on the audio thread under the checks and returns
    // when it has returned; what it did is added to counts(). Calls from
    // several threads take turns. An exception thrown by the call is thrown
    // here.
    void run(void (*call)(void *), void *context);
    template <class F> void run(F &&f) {
        using Fn = std::remove_reference_t<F>;
        run([](void *p) { (*static_cast<Fn *>(p))(); },
            const_cast<void *>(static_cast<const void *>(&f)));
    }

    // Runs host code on the audio thread, uncounted, and returns when it has
    // returned: a whole validate case, say. Its calls of run() are then
    // direct calls with the counting switched on, where a call of run() from
    // another thread is a hand-off between threads (microseconds, more on a
    // loaded machine). The body must return rather than exit the process.
    static void runHost(void (*body)(void *), void *context);
    template <class F> static void runHost(F &&f) {
        using Fn = std::remove_reference_t<F>;
        runHost([](void *p) { (*static_cast<Fn *>(p))(); },
                const_cast<void *>(static_cast<const void *>(&f)));
    }

    RealtimeCounts counts() const;
    void clear();

    // The stack of each call run from now on is measured (the free stack
    // below it is painted first, which costs a pass over half a megabyte);
    // stackBytes() is the deepest so far, since clear(). A call that went
    // deeper than the painted half megabyte shows as that much.
    void setMeasureStack(bool on);
    size_t stackBytes() const;
    static bool measuresStack();

    // Whether that kind is counted here.
    static bool checks(RealtimeKind kind);
    // One line for each limitation, such as "system calls are not checked:
    // seccomp is not available (...)"; empty when every check is made.
    static std::vector<std::string> notes();

    // Host code that a checked call reaches (the host's callback, say) is
    // not the module's doing: nothing is counted on this thread while one of
    // these lives.
    class HostCode {
      public:
        HostCode();
        ~HostCode();
        HostCode(const HostCode &) = delete;
        HostCode &operator=(const HostCode &) = delete;
    };

    struct Tally; // the raw counters, per platform

  private:
    std::unique_ptr<Tally> tally_;
};

} // namespace wl::realtime
