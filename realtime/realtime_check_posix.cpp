// Real-time safety checks on Linux: the system-call trap, the audio thread
// and the RealtimeCheck class; the interposers are in interposers_posix.cpp.
// README.md tells how they work.
#include "realtime/realtime_check_posix_internal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>

// kSyscallNames: the target's system call names by number, made from the
// kernel headers at build time.
#include "syscall_names.inc"

#if defined(__x86_64__) || defined(__i386__)
#define WL_RT_SYSCALLS 1
#else
#define WL_RT_SYSCALLS 0
#endif

// The one instruction the filter lets through: wl_rt_syscall(nr, a0..a5)
// makes system call nr and returns the kernel's result (-errno on failure).
extern "C" long wl_rt_syscall(long nr, long a0, long a1, long a2, long a3, long a4, long a5);
// The address right after that instruction, which seccomp reports.
extern "C" const char wl_rt_syscall_return[];

#if defined(__x86_64__)
asm(R"(
    .text
    .p2align 4
    .globl wl_rt_syscall
    .hidden wl_rt_syscall
    .type wl_rt_syscall, @function
wl_rt_syscall:
    movq %rdi, %rax
    movq %rsi, %rdi
    movq %rdx, %rsi
    movq %rcx, %rdx
    movq %r8, %r10
    movq %r9, %r8
    movq 8(%rsp), %r9
    syscall
    .globl wl_rt_syscall_return
    .hidden wl_rt_syscall_return
wl_rt_syscall_return:
    ret
    .size wl_rt_syscall, .-wl_rt_syscall
)");
#elif defined(__i386__)
// int $0x80: its return address is fixed, unlike the vDSO's entry.
asm(R"(
    .text
    .p2align 4
    .globl wl_rt_syscall
    .hidden wl_rt_syscall
    .type wl_rt_syscall, @function
wl_rt_syscall:
    pushl %ebp
    pushl %edi
    pushl %esi
    pushl %ebx
    movl 20(%esp), %eax
    movl 24(%esp), %ebx
    movl 28(%esp), %ecx
    movl 32(%esp), %edx
    movl 36(%esp), %esi
    movl 40(%esp), %edi
    movl 44(%esp), %ebp
    int $0x80
    .globl wl_rt_syscall_return
    .hidden wl_rt_syscall_return
wl_rt_syscall_return:
    popl %ebx
    popl %esi
    popl %edi
    popl %ebp
    ret
    .size wl_rt_syscall, .-wl_rt_syscall
)");
#else
extern "C" long wl_rt_syscall(long nr, long a0, long a1, long a2, long a3, long a4, long a5) {
    long r = syscall(nr, a0, a1, a2, a3, a4, a5);
    return r == -1 ? -errno : r;
}
extern "C" const char wl_rt_syscall_return[] = "";
#endif

namespace wl::realtime {

namespace {

__attribute__((tls_model("initial-exec"))) thread_local bool tlAudioThread = false;

bool isFutex(long nr) {
    if (nr < 0 || nr >= kSyscallNameCount || kSyscallNames[nr] == nullptr)
        return false;
    const char *n = kSyscallNames[nr];
    return n[0] == 'f' && n[1] == 'u' && n[2] == 't' && n[3] == 'e' && n[4] == 'x';
}

void countSystemCall(Tally &t, long nr) {
    if (isFutex(nr))
        ++t.locks;
    else if (nr >= 0 && nr < Tally::kSlots)
        ++t.calls[nr];
    else
        ++t.otherCalls;
}

// --- system calls ----------------------------------------------------------

#if WL_RT_SYSCALLS
#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
constexpr int kResultReg = REG_RAX;
constexpr int kArgRegs[6] = {REG_RDI, REG_RSI, REG_RDX, REG_R10, REG_R8, REG_R9};
#else
constexpr uint32_t kAuditArch = AUDIT_ARCH_I386;
constexpr int kResultReg = REG_EAX;
constexpr int kArgRegs[6] = {REG_EBX, REG_ECX, REG_EDX, REG_ESI, REG_EDI, REG_EBP};
#endif

// si_code of a seccomp trap (SYS_SECCOMP, which not every C library names).
constexpr int kSysSeccomp = 1;

uint64_t signalBit(int sig) { return uint64_t{1} << (sig - 1); }

// rt_sigprocmask on the mask that sigreturn will restore.
long sigprocmaskInContext(ucontext_t *uc, long how, const void *set, void *old, long size) {
    if (size != 8)
        return -EINVAL;
    uint64_t current;
    std::memcpy(&current, &uc->uc_sigmask, sizeof current);
    uint64_t updated = current;
    if (set != nullptr) {
        uint64_t s;
        std::memcpy(&s, set, sizeof s);
        switch (how) {
        case SIG_BLOCK:
            updated |= s;
            break;
        case SIG_UNBLOCK:
            updated &= ~s;
            break;
        case SIG_SETMASK:
            updated = s;
            break;
        default:
            return -EINVAL;
        }
        // SIGSYS stays deliverable: a trap while it is blocked kills the
        // process, and glibc blocks every signal around making and ending a
        // thread.
        updated &= ~(signalBit(SIGKILL) | signalBit(SIGSTOP) | signalBit(SIGSYS));
    }
    if (old != nullptr)
        std::memcpy(old, &current, sizeof current);
    std::memcpy(&uc->uc_sigmask, &updated, sizeof updated);
    return 0;
}

long replay(long nr, const long (&a)[6], ucontext_t *uc) {
    if (nr == SYS_rt_sigprocmask)
        return sigprocmaskInContext(uc, a[0], reinterpret_cast<const void *>(a[1]),
                                    reinterpret_cast<void *>(a[2]), a[3]);
    return wl_rt_syscall(nr, a[0], a[1], a[2], a[3], a[4], a[5]);
}

void onSigsys(int sig, siginfo_t *info, void *context) {
    if (info->si_code != kSysSeccomp) {
        // Not our filter's doing: what SIGSYS would have done.
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    auto *uc = static_cast<ucontext_t *>(context);
    greg_t *regs = uc->uc_mcontext.gregs;
    const long nr = info->si_syscall;
    Tally *t = countingTally();
    if (info->si_arch != kAuditArch) {
        // Another ABI's call cannot be made through this ABI's instruction.
        if (t != nullptr)
            ++t->otherCalls;
        regs[kResultReg] = -ENOSYS;
        return;
    }
    if (t != nullptr)
        countSystemCall(*t, nr);
    long a[6];
    for (int i = 0; i < 6; ++i)
        a[i] = static_cast<long>(regs[kArgRegs[i]]);
    regs[kResultReg] = static_cast<greg_t>(replay(nr, a, uc));
}

// The calls that make threads and processes or run programs. None can be
// replayed from a signal handler (a new thread would start inside
// wl_rt_syscall, vfork's child would overwrite the handler's frame, exec
// would take the handler with it), so the filter hands them to a listener
// thread, which counts them and lets them go on where they were made.
bool makesProcesses(long nr) {
    const long numbers[] = {
        SYS_clone,    SYS_execve,
#ifdef SYS_clone3
        SYS_clone3,
#endif
#ifdef SYS_fork
        SYS_fork,
#endif
#ifdef SYS_vfork
        SYS_vfork,
#endif
#ifdef SYS_execveat
        SYS_execveat,
#endif
    };
    for (long n : numbers)
        if (n == nr)
            return true;
    return false;
}

bool runsPrograms(long nr) {
#ifdef SYS_execveat
    if (nr == SYS_execveat)
        return true;
#endif
    return nr == SYS_execve;
}

// Allows the trampoline's instruction and rt_sigreturn, hands the calls that
// make processes to the listener (or, without one, lets them through
// uncounted), and traps everything else. The listener's descriptor, or -1,
// goes to `listener`.
std::string installFilter(int &listener) {
    listener = -1;
    const auto ip = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(wl_rt_syscall_return));
    constexpr uint32_t kArch = offsetof(seccomp_data, arch);
    constexpr uint32_t kNr = offsetof(seccomp_data, nr);
    constexpr uint32_t kIp = offsetof(seccomp_data, instruction_pointer);
    // rt_sigreturn ends every signal handler.
    const uint32_t allowed[] = {
        SYS_rt_sigreturn,
#ifdef SYS_sigreturn
        SYS_sigreturn,
#endif
    };
    std::vector<uint32_t> handedOver;
    for (long nr = 0; nr < kSyscallNameCount; ++nr)
        if (makesProcesses(nr))
            handedOver.push_back(static_cast<uint32_t>(nr));
    const auto build = [&](uint32_t handOver) {
        const sock_filter trap = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP);
        const sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        std::vector<sock_filter> code{
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArch),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
            trap,
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kNr),
        };
        for (uint32_t nr : allowed) {
            code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
            code.push_back(allow);
        }
        for (uint32_t nr : handedOver) {
            code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 0, 1));
            code.push_back(BPF_STMT(BPF_RET | BPF_K, handOver));
        }
        // The instruction pointer, little-endian: the low half first.
        for (uint32_t half : {0u, 1u}) {
            code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kIp + 4 * half));
            code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K,
                                    static_cast<uint32_t>(ip >> (32 * half)), 1, 0));
            code.push_back(trap);
        }
        code.push_back(allow);
        return code;
    };
    // Keeps the filter this thread's own: no new privileges is per thread.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return std::string("no new privileges refused (") + std::strerror(errno) + ")";
    std::vector<sock_filter> code = build(SECCOMP_RET_USER_NOTIF);
    sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    const long fd =
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    if (fd >= 0) {
        listener = static_cast<int>(fd);
        return "";
    }
    // Without a listener (older kernels), those calls go through uncounted.
    code = build(SECCOMP_RET_ALLOW);
    program = sock_fprog{static_cast<unsigned short>(code.size()), code.data()};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        const int error = errno;
        // A refusal although the kernel offers seccomp most likely comes
        // from an emulator between the two (qemu's user mode refuses every
        // filter, to keep the system calls it needs itself).
        std::FILE *f = std::fopen("/proc/sys/kernel/seccomp/actions_avail", "r");
        char offered[256] = "";
        if (f != nullptr) {
            if (std::fgets(offered, sizeof offered, f) == nullptr)
                offered[0] = '\0';
            std::fclose(f);
        }
        if (std::strstr(offered, "trap") != nullptr)
            return std::string("seccomp is not available (the kernel offers it but refused the "
                               "filter: ") +
                   std::strerror(error) + "; qemu user emulation?)";
        return std::string("seccomp is not available (") + std::strerror(error) + ")";
    }
    return "";
}

// What the listener needs of the audio thread: its id, and where its own
// thread-local state lives, read while the thread waits for the answer.
struct AudioThreadState {
    std::atomic<long> tid{0};
    Tally **tally = nullptr;
    int *quiet = nullptr;
};
AudioThreadState audioState;

// Answers the filter's hand-overs: a call made by the audio thread inside a
// checked call is counted; a program it would run there is refused, since
// running one would end the check and the case with it. Everything else
// goes on as it was.
void *listen(void *fdAddress) {
    const int fd = *static_cast<int *>(fdAddress);
    for (;;) {
        seccomp_notif request;
        std::memset(&request, 0, sizeof request);
        if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
            if (errno == EINTR || errno == ENOENT)
                continue;
            return nullptr;
        }
        seccomp_notif_resp response;
        std::memset(&response, 0, sizeof response);
        response.id = request.id;
        response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        Tally *t = nullptr;
        if (static_cast<long>(request.pid) == audioState.tid.load() && *audioState.quiet == 0)
            t = *audioState.tally;
        if (t != nullptr) {
            countSystemCall(*t, request.data.nr);
            if (runsPrograms(request.data.nr)) {
                response.flags = 0;
                response.error = -EACCES;
            }
        }
        // ENOENT: the caller is gone meanwhile.
        ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
}
#endif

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

class AudioThread {
  public:
    // Never destroyed: the thread outlives every static destructor. A child
    // made by fork has no audio thread, so it starts its own.
    static AudioThread &get() {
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

    void run(void (*call)(void *), void *context, Tally *tally) {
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

    bool heapChecked = false;
    bool locksChecked = false;
    bool systemCallsChecked = false;
    bool broken = false; // no thread: calls run unchecked on the caller's
    std::vector<std::string> notes;

  private:
    AudioThread() {
#if WL_RT_SYSCALLS
        struct sigaction action {};
        action.sa_sigaction = onSigsys;
        // A trap inside the handler (a sanitizer's report, say) must not
        // find SIGSYS blocked.
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSYS, &action, nullptr);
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

    static void *main(void *self) {
        static_cast<AudioThread *>(self)->loop();
        return nullptr;
    }

    void setUp() {
        tlAudioThread = true;
        sigset_t faults;
        sigemptyset(&faults);
        for (int sig : {SIGSYS, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT})
            sigaddset(&faults, sig);
        pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);

        std::string whyNot;
#if WL_RT_SYSCALLS
        audioState.tally = &tlTally;
        audioState.quiet = &tlQuiet;
        audioState.tid.store(static_cast<long>(syscall(SYS_gettid)));
        whyNot = installFilter(listener_);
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

    void loop() {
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

std::atomic<AudioThread *> AudioThread::current{nullptr};

} // namespace

RealtimeCheck::RealtimeCheck() : tally_(std::make_unique<Tally>()) { AudioThread::get(); }

RealtimeCheck::~RealtimeCheck() = default;

void RealtimeCheck::run(void (*call)(void *), void *context) {
    AudioThread &thread = AudioThread::get();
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
    thread.run(body, context, nullptr);
}

RealtimeCounts RealtimeCheck::counts() const {
    RealtimeCounts c;
    c.heapAllocations = tally_->heap;
    c.locks = tally_->locks;
    for (int nr = 0; nr < Tally::kSlots; ++nr) {
        const uint64_t n = tally_->calls[nr];
        if (n == 0)
            continue;
        c.systemCalls += n;
        const char *name = nr < kSyscallNameCount ? kSyscallNames[nr] : nullptr;
        c.systemCallsByName[name != nullptr ? name : "syscall " + std::to_string(nr)] += n;
    }
    if (tally_->otherCalls != 0) {
        c.systemCalls += tally_->otherCalls;
        c.systemCallsByName["call of another ABI"] += tally_->otherCalls;
    }
    return c;
}

void RealtimeCheck::clear() {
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

RealtimeCheck::HostCode::HostCode() { ++tlQuiet; }
RealtimeCheck::HostCode::~HostCode() { --tlQuiet; }

} // namespace wl::realtime
