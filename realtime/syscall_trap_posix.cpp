// The system-call trap of the audio thread: the one instruction its seccomp
// filter lets through, the filter, the SIGSYS handler that counts and
// replays, and the listener. README.md tells how they work.
#include "realtime/realtime_check_posix_internal.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

// kSyscallNames: the target's system call names by number, made from the
// kernel headers at build time.
#include "syscall_names.inc"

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

const char *systemCallName(long nr) {
    return nr >= 0 && nr < kSyscallNameCount ? kSyscallNames[nr] : nullptr;
}

#if WL_RT_SYSCALLS
namespace {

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

} // namespace

void installSigsysHandler() {
    struct sigaction action {};
    action.sa_sigaction = onSigsys;
    // A trap inside the handler (a sanitizer's report, say) must not
    // find SIGSYS blocked.
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSYS, &action, nullptr);
}

std::string trapSystemCalls(int &listener) {
    audioState.tally = &tlTally;
    audioState.quiet = &tlQuiet;
    audioState.tid.store(static_cast<long>(syscall(SYS_gettid)));
    return installFilter(listener);
}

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

} // namespace wl::realtime
