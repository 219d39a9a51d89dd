// The crash report on Linux: a handler for the signals a fault raises. It
// runs in a dying process, so it only formats into a static buffer and
// writes it; then it puts back the handler that was there before (a
// sanitizer's, or the default) and lets the fault happen again.
#include <atomic>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <ucontext.h>

#include "realtime/heap_check.h"
#include "standin/page_memory.h"
#include "wlhost/validate/crash_report.h"
#include "wlhost/validate/module_watch.h"

namespace wl::host::validate::crash {

namespace {

// Set by install; until then Line::send writes nothing.
const wl::subprocess::ReportPipe *reportPipe = nullptr;
// Holds linePrefix followed by "fault ", cut to 95 characters. Being a zero-initialized static, it
// keeps its terminating NUL after strncpy.
char prefix[96];

// Filled by enterCall, setWhere and setActivity on the running thread and read by the fault
// handler. A code of 0 means no module call is in progress.
struct Call {
    std::atomic<uint32_t> code{0};
    uint32_t instance = 0;
    int32_t offset = 0, count = 0;
    const char *where = nullptr;
    const char *activity = nullptr;
};
Call current;

// The audio thread's stack, to tell an overflow.
uintptr_t stackLow = 0;
// The handler runs on this stack (SA_ONSTACK), so it can still run when the thread's own stack has
// overflowed.
alignas(16) char alternateStack[64 * 1024];

// Parallel to kSignals: before[i] is the handler that was in place for kSignals[i] when install
// ran.
const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction before[4];

// A line put together without allocating.
class Line {
  public:
    // Stops two bytes short of the buffer's end, keeping room for the newline that send adds.
    Line &add(const char *text) {
        while (text != nullptr && *text != '\0' && n_ < sizeof text_ - 2)
            text_[n_++] = *text++;
        return *this;
    }
    Line &add(long long v) {
        char digits[24];
        int k = 0;
        const bool negative = v < 0;
        // Negation is done in unsigned arithmetic, so LLONG_MIN gives 2^63 without overflow.
        unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(v)
                                        : static_cast<unsigned long long>(v);
        // Digits come out least significant first and are copied back in reverse. For -305 the
        // digits are 5, 0, 3, and the line receives "-305".
        do {
            digits[k++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (negative)
            add("-");
        while (k > 0 && n_ < sizeof text_ - 2)
            text_[n_++] = digits[--k];
        return *this;
    }
    Line &hex(uintptr_t v) {
        add("0x");
        char digits[20];
        int k = 0;
        do {
            digits[k++] = "0123456789abcdef"[v % 16];
            v /= 16;
        } while (v != 0);
        while (k > 0 && n_ < sizeof text_ - 2)
            text_[n_++] = digits[--k];
        return *this;
    }
    void send() {
        // The two-byte margin kept by every add guarantees room for this newline.
        text_[n_++] = '\n';
        if (reportPipe != nullptr)
            reportPipe->write(text_, n_);
    }

  private:
    char text_[1024];
    size_t n_ = 0;
};

bool wasWrite(const ucontext_t *uc) {
#if defined(__x86_64__)
    // On x86, bit 1 of the page-fault error code is set for a write.
    return (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#elif defined(__i386__)
    return (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
    (void)uc;
    // Other architectures always report a read or an access, never a write.
    return false;
#endif
}

uintptr_t programCounter(const ucontext_t *uc) {
#if defined(__x86_64__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#else
    (void)uc;
    // Returns 1 rather than 0, so the test for a call to address 0 never matches on other
    // architectures.
    return 1;
#endif
}

void describeFault(Line &line, int sig, const siginfo_t *info, const ucontext_t *uc) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    wl::standin::GuardPageHit hit;
    // The tests are tried in order: a jump to address 0, a guard page next to a host buffer, then
    // the stack. The stack case is an address between 1 MiB below and 4 KiB above stackLow.
    if (sig == SIGSEGV && programCounter(uc) == 0) {
        line.add("a call to address 0 (a null function pointer)");
    } else if (sig == SIGSEGV && wl::standin::findGuardPage(info->si_addr, hit)) {
        line.add(wasWrite(uc) ? "a write " : "a read ");
        if (hit.distance == 0)
            line.add(hit.afterTheEnd ? "of the sample right after the end"
                                     : "of the sample right before the start");
        else
            line.add(hit.distance)
                .add(hit.afterTheEnd ? " bytes past the end" : " bytes before the start");
        line.add(" of the host's buffer of pin ").add(static_cast<long long>(hit.pin));
        line.add(" (an inaccessible page lies there)");
    } else if (sig == SIGSEGV && stackLow != 0 && address < stackLow + 4096 &&
               address + 1024 * 1024 > stackLow) {
        line.add("the stack overflowed (an access at ").hex(address).add(")");
    } else if (sig == SIGSEGV || sig == SIGBUS) {
        line.add(wasWrite(uc) ? "an invalid write at " : "an invalid access at ").hex(address);
    } else if (sig == SIGFPE) {
        line.add("an arithmetic fault (integer division by zero?)");
    } else {
        line.add("an illegal instruction");
    }
}

void onFault(int sig, siginfo_t *info, void *context) {
    Line line;
    line.add(prefix);
    describeFault(line, sig, info, static_cast<const ucontext_t *>(context));
    const uint32_t code = current.code.load();
    if (code != 0) {
        line.add(" in ").add(callName(code));
        // Only a process call adds its offset and count, printed as "(offset, count)".
        if (code == kCallProcess)
            line.add(" (")
                .add(static_cast<long long>(current.offset))
                .add(", ")
                .add(static_cast<long long>(current.count))
                .add(")");
        if (current.instance != 0)
            line.add(" of instance ").add(static_cast<long long>(current.instance));
        if (current.where != nullptr)
            line.add(" ").add(current.where);
    }
    // The activity is printed even when no module call is in progress.
    if (current.activity != nullptr)
        line.add(" while ").add(current.activity);
    wl::realtime::HeapCheck::Fault heap;
    if (wl::realtime::HeapCheck::pendingFault(heap))
        line.add("; the heap check had just found a ")
            .add(heap.kind == wl::realtime::HeapCheck::Fault::Kind::DoubleFree    ? "double free"
                 : heap.kind == wl::realtime::HeapCheck::Fault::Kind::ForeignFree ? "foreign free"
                 : heap.kind == wl::realtime::HeapCheck::Fault::Kind::WrongRelease
                     ? "mismatched free"
                     : "write after free");
    // After the report, the earlier handler is put back for this signal. Returning from the
    // handler runs the faulting instruction again, which faults again under that earlier handler.
    line.send();
    // Whatever handled it before now handles it again.
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        if (kSignals[i] == sig)
            sigaction(sig, &before[i], nullptr);
}

} // namespace

void install(const wl::subprocess::ReportPipe &pipe, const std::string &linePrefix) {
    reportPipe = &pipe;
    const std::string text = linePrefix + "fault ";
    std::strncpy(prefix, text.c_str(), sizeof prefix - 1);
    struct sigaction action {};
    action.sa_sigaction = onFault;
    // SA_NODEFER leaves the signal unblocked while the handler runs. SA_ONSTACK has effect only on
    // threads that called prepareThread.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i)
        sigaction(kSignals[i], &action, &before[i]);
}

// Registers the alternate stack for the calling thread and records the low end of its stack.
// stackLow is a single value, so it describes whichever thread called this last.
void prepareThread() {
    stack_t stack{};
    stack.ss_sp = alternateStack;
    stack.ss_size = sizeof alternateStack;
    sigaltstack(&stack, nullptr);
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void *low = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attributes, &low, &size) == 0)
            stackLow = reinterpret_cast<uintptr_t>(low);
        pthread_attr_destroy(&attributes);
    }
}

void enterCall(uint32_t code, uint32_t instance, int32_t offset, int32_t count) {
    current.instance = instance;
    current.offset = offset;
    current.count = count;
    // The code is stored after the fields it describes, so the handler, which prints them only for
    // a non-zero code, finds them already set.
    current.code.store(code, std::memory_order_relaxed);
}

// Only the code is cleared. The other fields stay but are not printed while the code is 0, except
// the activity.
void leaveCall() { current.code.store(0, std::memory_order_relaxed); }

void setWhere(const char *where) { current.where = where; }

void setActivity(const char *activity) { current.activity = activity; }

} // namespace wl::host::validate::crash
