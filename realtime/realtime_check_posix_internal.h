// What the parts of the real-time check on Linux share: the tally of a
// checked call and the thread-local state that finds it, the system-call
// trap's entry points and the audio thread. README.md tells how they work.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "realtime/realtime_check.h"

#if defined(__x86_64__) || defined(__i386__)
#define WL_RT_SYSCALLS 1
#else
#define WL_RT_SYSCALLS 0
#endif

// The one instruction the filter lets through: wl_rt_syscall(nr, a0..a5)
// makes system call nr and returns the kernel's result (-errno on failure).
extern "C" long wl_rt_syscall(long nr, long a0, long a1, long a2, long a3, long a4, long a5);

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

// --- the system-call trap (syscall_trap_posix.cpp) --------------------------

// The target's name of system call nr, or null when it has none.
const char *systemCallName(long nr);

#if WL_RT_SYSCALLS
// Makes the trap's handler the process's SIGSYS handler.
void installSigsysHandler();
// On the audio thread: shows the listener where its state lives, then binds
// the thread with the seccomp filter. Returns why that failed, or "" when it
// did not; the listener's descriptor, or -1, goes to `listener`.
std::string trapSystemCalls(int &listener);
// The listener thread, outside the filter; its argument points to the
// descriptor.
void *listen(void *fdAddress);
#endif

// --- the audio thread (audio_thread_posix.cpp) ------------------------------

// Runs the checked calls: started by the first RealtimeCheck, it never ends
// (README.md says why).
class AudioThread {
  public:
    // Never destroyed: the thread outlives every static destructor. A child
    // made by fork has no audio thread, so it starts its own.
    static AudioThread &get();

    void run(void (*call)(void *), void *context, Tally *tally);

    bool heapChecked = false;
    bool locksChecked = false;
    bool systemCallsChecked = false;
    bool broken = false; // no thread: calls run unchecked on the caller's
    std::vector<std::string> notes;

  private:
    AudioThread();
    static void *main(void *self);
    void setUp();
    void loop();

    static std::atomic<AudioThread *> current;
    std::mutex turn_;
    int listener_ = -1; // the filter's listener, where the kernel has one
    std::atomic<uint32_t> ready_{0};
    std::atomic<uint32_t> posted_{0};
    std::atomic<uint32_t> finished_{0};
    std::atomic<uint32_t> audioSleeps_{0};
    std::atomic<uint32_t> callerSleeps_{0};
    void (*call_)(void *) = nullptr;
    void *context_ = nullptr;
    Tally *tally_ = nullptr;
    std::exception_ptr error_;
};

} // namespace wl::realtime
