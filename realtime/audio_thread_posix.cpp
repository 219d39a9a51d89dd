// The audio thread that runs the checked calls: its start and self-tests,
// the hand-off between it and the callers, and the measure of a call's
// stack. README.md tells how the checks work.
#include "realtime/realtime_check_posix_internal.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>

#include <linux/futex.h>

namespace wl::realtime {
namespace {

__attribute__((tls_model("initial-exec"))) thread_local bool tlAudioThread = false;

// --- stack use ---------------------------------------------------------------
//
// Before a measured call, the free stack below the caller is painted with a
// pattern; after it, the lowest word that lost the pattern tells how deep the
// call went. Nothing else runs on the audio thread meanwhile (its signals are
// blocked but for faults, and a trapped system call's handler only adds to a
// call's own depth).

constexpr size_t kPaintBytes = 512 * 1024;
constexpr uint32_t kPaint = 0x5AA5C33Cu;

// Paints below its own frame; returns the lowest painted address.
__attribute__((noinline)) uintptr_t paintStack(uintptr_t top) {
    auto *low = reinterpret_cast<volatile uint32_t *>(top - kPaintBytes);
    for (volatile uint32_t *p = low; p < reinterpret_cast<volatile uint32_t *>(top); ++p)
        *p = kPaint;
    return reinterpret_cast<uintptr_t>(low);
}

__attribute__((noinline)) uintptr_t lowestTouched(uintptr_t low, uintptr_t top) {
    auto *p = reinterpret_cast<const volatile uint32_t *>(low);
    while (p < reinterpret_cast<const volatile uint32_t *>(top) && *p == kPaint)
        ++p;
    return reinterpret_cast<uintptr_t>(p);
}

// Runs the call, measuring its stack when the tally asks for it.
__attribute__((noinline)) void callMeasured(void (*call)(void *), void *context, Tally *tally) {
    if (tally == nullptr || !tally->measureStack) {
        call(context);
        return;
    }
    volatile char here = 0;
    const uintptr_t caller = reinterpret_cast<uintptr_t>(&here);
    // Well below this frame and the painter's own.
    const uintptr_t top = (caller - 1024) & ~uintptr_t{15};
    const uintptr_t low = paintStack(top);
    call(context);
    const uintptr_t touched = lowestTouched(low, top);
    const size_t used = touched < top ? static_cast<size_t>(caller - touched) : 0;
    tally->stackBytes = std::max(tally->stackBytes, used);
}

// --- the audio thread ------------------------------------------------------

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Long enough to cover the host's work between two process calls, short
// enough not to hold a shared core for long.
constexpr int kSpins = 4000;

long futexCall(std::atomic<uint32_t> *word, int op, uint32_t value, bool fromAudioThread) {
    long address = static_cast<long>(reinterpret_cast<uintptr_t>(word));
    if (fromAudioThread)
        return wl_rt_syscall(SYS_futex, address, op, static_cast<long>(value), 0, 0, 0);
    return syscall(SYS_futex, word, op, value, nullptr, nullptr, 0);
}

// Waits until *word differs from `seen`; returns the new value.
uint32_t awaitChange(std::atomic<uint32_t> &word, uint32_t seen, std::atomic<uint32_t> &sleeping,
                     bool fromAudioThread) {
    for (int i = 0;; ++i) {
        uint32_t now = word.load(std::memory_order_acquire);
        if (now != seen)
            return now;
        if (i < kSpins) {
            cpuRelax();
            continue;
        }
        sleeping.store(1);
        if (word.load() == seen)
            futexCall(&word, FUTEX_WAIT_PRIVATE, seen, fromAudioThread);
        sleeping.store(0);
    }
}

void publish(std::atomic<uint32_t> &word, uint32_t value, std::atomic<uint32_t> &sleeping,
             bool fromAudioThread) {
    word.store(value);
    if (sleeping.load() != 0)
        futexCall(&word, FUTEX_WAKE_PRIVATE, INT_MAX, fromAudioThread);
}

} // namespace

std::atomic<AudioThread *> AudioThread::current{nullptr};

AudioThread &AudioThread::get() {
    static std::mutex starting;
    AudioThread *thread = current.load(std::memory_order_acquire);
    if (thread != nullptr)
        return *thread;
    std::lock_guard<std::mutex> lock(starting);
    thread = current.load();
    if (thread == nullptr) {
        static const int forkHandler =
            pthread_atfork(nullptr, nullptr, [] { current.store(nullptr); });
        (void)forkHandler;
        thread = new AudioThread;
        current.store(thread);
    }
    return *thread;
}

void AudioThread::run(void (*call)(void *), void *context, Tally *tally) {
    if (tlAudioThread) {
        // Host code already on this thread: a direct call with the tally
        // raised (or, from runHost, left as it is).
        Tally *outer = tlTally;
        if (tally != nullptr)
            tlTally = tally;
        try {
            callMeasured(call, context, tally);
        } catch (...) {
            tlTally = outer;
            throw;
        }
        tlTally = outer;
        return;
    }
    std::lock_guard<std::mutex> turn(turn_);
    call_ = call;
    context_ = context;
    tally_ = tally;
    error_ = nullptr;
    const uint32_t job = posted_.load(std::memory_order_relaxed) + 1;
    publish(posted_, job, audioSleeps_, false);
    awaitChange(finished_, job - 1, callerSleeps_, false);
    if (error_)
        std::rethrow_exception(std::exchange(error_, nullptr));
}

AudioThread::AudioThread() {
#if WL_RT_SYSCALLS
    installSigsysHandler();
#endif
    // The thread starts with every signal blocked; it unblocks only the
    // ones its own faults raise, so other signals go to other threads.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_t thread;
    // Room for the measured calls' painted stack whatever the default.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
    int error = pthread_create(&thread, &attributes, &AudioThread::main, this);
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (error != 0) {
        notes.push_back(std::string("no check is made: the audio thread could not start (") +
                        std::strerror(error) + ")");
        broken = true;
        return;
    }
    pthread_detach(thread);
    awaitChange(ready_, 0, callerSleeps_, false);
#if WL_RT_SYSCALLS
    // The listener must be outside the filter: started from here, not
    // from the audio thread.
    if (listener_ >= 0) {
        pthread_sigmask(SIG_SETMASK, &all, &before);
        pthread_t listening;
        if (pthread_create(&listening, nullptr, &listen, &listener_) == 0)
            pthread_detach(listening);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
#endif
}

void *AudioThread::main(void *self) {
    static_cast<AudioThread *>(self)->loop();
    return nullptr;
}

void AudioThread::setUp() {
    tlAudioThread = true;
    sigset_t faults;
    sigemptyset(&faults);
    for (int sig : {SIGSYS, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT})
        sigaddset(&faults, sig);
    pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);

    std::string whyNot;
#if WL_RT_SYSCALLS
    whyNot = trapSystemCalls(listener_);
#else
    whyNot = "not implemented for this processor";
#endif
    // Self-tests, through the symbols a module would bind to.
    using Malloc = void *(*)(size_t);
    using Free = void (*)(void *);
    using Lock = int (*)(pthread_mutex_t *);
    auto *moduleMalloc = reinterpret_cast<Malloc>(dlsym(RTLD_DEFAULT, "malloc"));
    auto *moduleFree = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "free"));
    auto *moduleLock = reinterpret_cast<Lock>(dlsym(RTLD_DEFAULT, "pthread_mutex_lock"));
    auto *moduleUnlock = reinterpret_cast<Lock>(dlsym(RTLD_DEFAULT, "pthread_mutex_unlock"));
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    Tally probe;
    tlTally = &probe;
    moduleFree(moduleMalloc(16));
    const uint64_t heap = probe.heap;
    moduleLock(&mutex);
    moduleUnlock(&mutex);
    const uint64_t locks = probe.locks;
    long pid = syscall(SYS_getppid);
    tlTally = nullptr;

    heapChecked = heap == 2;
    locksChecked = locks == 1;
    if (!heapChecked)
        notes.push_back("heap allocations are not checked: a module would not reach this "
                        "program's allocation functions (are they exported?)");
    if (!locksChecked)
        notes.push_back("locks are not checked: a module would not reach this program's lock "
                        "functions (are they exported?)");
    if (whyNot.empty()) {
        systemCallsChecked = probe.calls[SYS_getppid] == 1 && pid == getppid();
        if (!systemCallsChecked)
            whyNot = "the seccomp filter did not trap a test call";
    }
    if (!systemCallsChecked)
        notes.push_back("system calls are not checked: " + whyNot);
    else if (listener_ < 0)
        notes.push_back("threads and processes made in process calls are not counted: the "
                        "kernel has no seccomp listener (Linux 5.5 or later has)");
}

void AudioThread::loop() {
    setUp();
    publish(ready_, 1, callerSleeps_, true);
    uint32_t seen = 0;
    for (;;) {
        seen = awaitChange(posted_, seen, audioSleeps_, true);
        tlTally = tally_;
        try {
            callMeasured(call_, context_, tally_);
        } catch (...) {
            tlTally = nullptr;
            error_ = std::current_exception();
        }
        tlTally = nullptr;
        publish(finished_, seen, callerSleeps_, true);
    }
}

} // namespace wl::realtime
