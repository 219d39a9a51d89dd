// The real-time checks on Linux: every fault kind is counted, through plain
// functions and through module libraries that the stand-in host loads;
// nothing is counted for sound modules, outside checked calls or in host
// code; and the checked calls get their real results.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <elf.h>
#include <fstream>
#include <functional>
#include <link.h>
#include <linux/futex.h>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>
#include <random>
#include <semaphore.h>
#include <set>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "channel/event_channel.h"
#include "realtime/heap_check.h"
#include "realtime/realtime_check.h"
#include "standin/standin_host.h"

namespace {

using wl::realtime::HeapCheck;
using wl::realtime::RealtimeCheck;
using wl::realtime::RealtimeCounts;
using wl::realtime::RealtimeKind;

// Keeps the compiler from dropping an allocation whose result goes unused
// (it removes a malloc and free pair otherwise).
void keep(void *p) { asm volatile("" : : "r"(p) : "memory"); }
// Returns its argument after keep, so an allocation can be kept and freed in one expression.
void *kept(void *p) {
    keep(p);
    return p;
}

// Joins the check's notes one per line, for skip and failure messages.
std::string notes() {
    std::string all;
    for (const auto &line : RealtimeCheck::notes())
        all += line + "\n";
    return all;
}

// Wrapped in do-while(false) so the macro reads as one statement; it skips the test with the notes
// saying why a kind is not checked.
#define SKIP_UNLESS_CHECKED(kind)                                                                  \
    do {                                                                                           \
        if (!RealtimeCheck::checks(kind))                                                          \
            GTEST_SKIP() << notes();                                                               \
    } while (false)

// Uses a fresh check for each call, so counts never carry over from an earlier fault.
RealtimeCounts checked(const std::function<void()> &call) {
    RealtimeCheck check;
    check.run(call);
    return check.counts();
}

TEST(RealtimeCheck, SaysWhichChecksAreMade) {
    EXPECT_TRUE(RealtimeCheck::checks(RealtimeKind::HeapAllocation)) << notes();
    EXPECT_TRUE(RealtimeCheck::checks(RealtimeKind::Lock)) << notes();
    const auto lines = RealtimeCheck::notes();
    // Heap and lock checks are required everywhere; only system-call checks may be missing, and
    // then they must be explained.
    if (RealtimeCheck::checks(RealtimeKind::SystemCall)) {
        EXPECT_TRUE(lines.empty()) << notes();
    } else {
        // Emulated or seccomp-less machines: one line, and only that.
        ASSERT_EQ(lines.size(), 1u) << notes();
        // rfind with position 0 is a starts-with test.
        EXPECT_EQ(lines[0].rfind("system calls are not checked: ", 0), 0u) << lines[0];
    }
}

// Every interposer the dynamic list names is defined in this program and
// exported from it: were one dropped at link time, a module would reach the
// C library's function instead and its faults would go uncounted.
std::set<std::string> exportedNames() {
    // Opening at the end makes tellg the file size; a failed tellg of -1 becomes 0, leaving an
    // image too small for the header below.
    std::ifstream file("/proc/self/exe", std::ios::binary | std::ios::ate);
    std::string image(static_cast<size_t>(std::max<std::streamoff>(0, file.tellg())), '\0');
    file.seekg(0);
    file.read(&image[0], static_cast<std::streamsize>(image.size()));
    std::set<std::string> names;
    // Without a whole ELF header, the empty set is returned, which the caller reports as no
    // dynamic symbols read.
    if (image.size() < sizeof(ElfW(Ehdr)))
        return names;
    const auto *header = reinterpret_cast<const ElfW(Ehdr) *>(image.data());
    const auto *sections = reinterpret_cast<const ElfW(Shdr) *>(image.data() + header->e_shoff);
    // Only the dynamic symbol table matters here; its sh_link gives the index of the section
    // holding its names.
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM)
            continue;
        const char *strings = image.data() + sections[sections[i].sh_link].sh_offset;
        const auto *symbols =
            reinterpret_cast<const ElfW(Sym) *>(image.data() + sections[i].sh_offset);
        for (size_t k = 0; k < sections[i].sh_size / sizeof(ElfW(Sym)); ++k) {
            if (symbols[k].st_shndx == SHN_UNDEF)
                continue; // used, not defined here
            const char *name = strings + symbols[k].st_name;
            int status = 0;
            // Demangled, C++ interposers match the quoted signatures of the dynamic list; C names
            // fail to demangle and are kept as they are.
            char *plain = abi::__cxa_demangle(name, nullptr, nullptr, &status);
            names.insert(status == 0 && plain != nullptr ? plain : name);
            std::free(plain);
        }
    }
    return names;
}

TEST(RealtimeCheck, EveryInterposerIsInTheProgram) {
    std::ifstream list(REALTIME_DYNAMIC_LIST);
    ASSERT_TRUE(list) << REALTIME_DYNAMIC_LIST;
    std::stringstream text;
    text << list.rdbuf();
    // The entries: bare C names ending in ';' and quoted C++ signatures.
    std::vector<std::string> wanted;
    const std::string all = text.str();
    // A small scanner over the list: quoted strings, words ending in ';', and block comments that
    // are skipped; any other byte is passed over.
    for (size_t at = 0; at < all.size();) {
        if (all[at] == '"') {
            const size_t end = all.find('"', at + 1);
            // The "C++" of an extern "C++" block is a language tag, not a name.
            if (all.compare(at, end + 1 - at, "\"C++\"") != 0) // the language, not a name
                wanted.push_back(all.substr(at + 1, end - at - 1));
            at = end + 1;
        } else if (std::isalpha(static_cast<unsigned char>(all[at])) || all[at] == '_') {
            size_t end = at;
            while (end < all.size() &&
                   (std::isalnum(static_cast<unsigned char>(all[end])) || all[end] == '_'))
                ++end;
            // Only a word ending in ';' is a symbol, so words followed by anything else, such as
            // extern, are skipped.
            if (end < all.size() && all[end] == ';')
                wanted.push_back(all.substr(at, end - at));
            at = end;
        } else if (all.compare(at, 2, "/*") == 0) {
            at = all.find("*/", at) + 2;
        } else {
            ++at;
        }
    }
    // The size_t of the other word size has no definition here.
    const std::string otherSize = sizeof(size_t) == 8 ? "unsigned int" : "unsigned long";
    const std::set<std::string> exported = exportedNames();
    ASSERT_FALSE(exported.empty()) << "no dynamic symbols read";
    size_t checked = 0;
    for (const auto &name : wanted) {
        if (name.find(otherSize) != std::string::npos)
            continue;
        ++checked;
        EXPECT_EQ(exported.count(name), 1u) << name << " is not defined and exported here";
    }
    // A floor of over 40 names catches a list that was found but parsed into almost nothing.
    EXPECT_GT(checked, 40u) << "the dynamic list was not read as expected";
}

// --- faults in plain functions ---------------------------------------------

struct Fault {
    // Expected counts for one checked call: each allocation and each release is a heap fault, each
    // acquisition a lock.
    const char *what;
    std::function<void()> call;
    uint64_t heap;
    uint64_t locks;
    std::map<std::string, uint64_t> systemCalls;
};

// Besides the per-name map, the total must equal its sum; for example {"write", 2} requires 2
// system calls.
void expectCounts(const Fault &f, const RealtimeCounts &c) {
    EXPECT_EQ(c.heapAllocations, f.heap) << f.what;
    EXPECT_EQ(c.locks, f.locks) << f.what;
    EXPECT_EQ(c.systemCallsByName, f.systemCalls) << f.what;
    uint64_t calls = 0;
    for (const auto &entry : f.systemCalls)
        calls += entry.second;
    EXPECT_EQ(c.systemCalls, calls) << f.what;
}

TEST(RealtimeCheck, CountsHeapAndLockFaultsOfEveryForm) {
    // Heap counts include releases: malloc and free give 2, calloc, realloc and free 3. Lock
    // counts include only acquisitions, never unlocks, inits or posts.
    const std::vector<Fault> faults{
        {"malloc, free", [] { std::free(kept(std::malloc(24))); }, 2, 0, {}},
        {"calloc, realloc, free",
         [] { std::free(kept(std::realloc(kept(std::calloc(4, 8)), 4096))); },
         3,
         0,
         {}},
        {"posix_memalign, aligned_alloc",
         [] {
             void *p = nullptr;
             // The count of 4 assumes this allocation succeeds.
             if (posix_memalign(&p, 64, 100) == 0)
                 std::free(p);
             std::free(kept(std::aligned_alloc(64, 128)));
         },
         4,
         0,
         {}},
        {"new, delete",
         [] {
             auto *p = new int(3);
             keep(p);
             delete p;
         },
         2,
         0,
         {}},
        {"aligned new[], delete[]",
         [] {
             // Over-aligned, so new[] goes through the aligned operator new[] overload.
             struct alignas(64) Wide {
                 float v[16];
             };
             auto *p = new Wide[3];
             keep(p);
             delete[] p;
         },
         2,
         0,
         {}},
        {"nothrow new",
         [] {
             auto *p = new (std::nothrow) double[5];
             keep(p);
             delete[] p;
         },
         2,
         0,
         {}},
        {"a vector that grows",
         [] {
             std::vector<int> v;
             for (int i = 0; i < 3; ++i)
                 v.push_back(i);
             keep(v.data());
         },
         6, // three sizes as it grows, each given back
         0,
         {}},
        {"mutex lock and trylock",
         [] {
             // Static initializers need no init call, so setup adds nothing to the counts.
             static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
             pthread_mutex_lock(&m);
             pthread_mutex_unlock(&m);
             // A successful trylock counts as a lock just as lock does: 2 in all.
             if (pthread_mutex_trylock(&m) == 0)
                 pthread_mutex_unlock(&m);
         },
         0,
         2,
         {}},
        {"std::mutex",
         [] {
             static std::mutex m;
             std::lock_guard<std::mutex> guard(m);
         },
         0,
         1,
         {}},
        {"rwlock, spin lock, semaphore",
         [] {
             static pthread_rwlock_t rw = PTHREAD_RWLOCK_INITIALIZER;
             pthread_rwlock_rdlock(&rw);
             pthread_rwlock_unlock(&rw);
             pthread_rwlock_wrlock(&rw);
             pthread_rwlock_unlock(&rw);
             // Initializing the spin lock and semaphore is not counted; only spin_lock and
             // sem_wait add to the rdlock and wrlock for 4.
             static pthread_spinlock_t spin;
             pthread_spin_init(&spin, PTHREAD_PROCESS_PRIVATE);
             pthread_spin_lock(&spin);
             pthread_spin_unlock(&spin);
             static sem_t sem;
             sem_init(&sem, 0, 1);
             sem_wait(&sem);
             sem_post(&sem);
         },
         0,
         4,
         {}},
    };
    for (const Fault &f : faults)
        expectCounts(f, checked(f.call));
}

TEST(RealtimeCheck, CountsSystemCallsByName) {
    SKIP_UNLESS_CHECKED(RealtimeKind::SystemCall);
    int pipeEnds[2];
    // The pipe is made outside any checked call, so only the writes in the cases count.
    ASSERT_EQ(pipe(pipeEnds), 0);
    const std::vector<Fault> faults{
        {"getpid through syscall()", [] { syscall(SYS_getpid); }, 0, 0, {{"getpid", 1}}},
        {"write, twice",
         [&] {
             char byte = 'x';
             EXPECT_EQ(write(pipeEnds[1], &byte, 1), 1);
             EXPECT_EQ(write(pipeEnds[1], &byte, 1), 1);
         },
         0,
         0,
         {{"write", 2}}},
        {"a futex call is a lock",
         [] {
             static uint32_t word = 0;
             // A futex call is counted as a lock and not as a system call, so the system-call map
             // stays empty.
             syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
         },
         0,
         1,
         {}},
        {"one call of each kind",
         [&] {
             // A mix in one call: malloc and free for 2 heap faults, one lock, one write.
             std::free(kept(std::malloc(1)));
             static std::mutex m;
             m.lock();
             m.unlock();
             char byte = 'y';
             EXPECT_EQ(write(pipeEnds[1], &byte, 1), 1);
         },
         2,
         1,
         {{"write", 1}}},
    };
    for (const Fault &f : faults)
        expectCounts(f, checked(f.call));
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

// faults() lists only non-zero kinds, each with its count. System calls follow the total field,
// with names in map order (getpid before write).
TEST(RealtimeCheck, ReportsEachKindWithItsCountAndCallNames) {
    RealtimeCounts c;
    EXPECT_TRUE(c.clean());
    EXPECT_TRUE(c.faults().empty());
    c.heapAllocations = 2;
    c.systemCalls = 3;
    c.systemCallsByName = {{"write", 2}, {"getpid", 1}};
    EXPECT_FALSE(c.clean());
    EXPECT_EQ(c.faults(), (std::vector<std::string>{"heap allocation: 2",
                                                    "system call: 3 (getpid 1, write 2)"}));
    c = RealtimeCounts{};
    c.locks = 1;
    EXPECT_EQ(c.faults(), std::vector<std::string>{"lock: 1"});
}

// --- what is not counted ---------------------------------------------------

TEST(RealtimeCheck, CountsNothingOutsideItsCalls) {
    // Counts belong to the check whose run made them: faults on this thread between calls, and in
    // another check's call, leave check clean.
    RealtimeCheck check, other;
    check.run([] {});
    EXPECT_TRUE(check.counts().clean());
    // The same faults on this thread, between checked calls.
    std::free(kept(std::malloc(32)));
    static std::mutex m;
    m.lock();
    m.unlock();
    EXPECT_GT(syscall(SYS_getpid), 0);
    // And in another check's call.
    other.run([] { std::free(kept(std::malloc(32))); });
    check.run([] {});
    EXPECT_TRUE(check.counts().clean()) << ::testing::PrintToString(check.counts().faults());
    // other saw its own malloc and free; clear empties it.
    EXPECT_EQ(other.counts().heapAllocations, 2u);
    other.clear();
    EXPECT_TRUE(other.counts().clean());
}

TEST(RealtimeCheck, CountsNothingInHostCode) {
    RealtimeCheck check;
    // Faults inside a HostCode scope are not counted, and counting resumes when it ends: the later
    // malloc and free give the 2 heap faults.
    check.run([] {
        {
            RealtimeCheck::HostCode host;
            std::free(kept(std::malloc(8)));
            static std::mutex m;
            std::lock_guard<std::mutex> guard(m);
            syscall(SYS_getpid);
        }
        std::free(kept(std::malloc(8))); // the module again
    });
    const RealtimeCounts c = check.counts();
    EXPECT_EQ(c.heapAllocations, 2u);
    EXPECT_EQ(c.locks, 0u);
    EXPECT_EQ(c.systemCalls, 0u);
}

// --- what the checked calls see --------------------------------------------

TEST(RealtimeCheck, CheckedCallsGetRealResults) {
    RealtimeCheck check;
    long pid = 0;
    int closeResult = 0, closeError = 0;
    void *block = nullptr;
    // The checked call sees real results: its pid, close failing with errno EBADF, and a block
    // whose contents outlive the call.
    check.run([&] {
        pid = syscall(SYS_getpid);
        closeResult = close(-1);
        closeError = errno;
        block = std::malloc(64);
        if (block != nullptr)
            std::memset(block, 0x5A, 64);
    });
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(closeResult, -1);
    EXPECT_EQ(closeError, EBADF);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(static_cast<unsigned char *>(block)[63], 0x5A);
    std::free(block);

    // A changed signal mask outlasts the call, as it would without the check.
    sigset_t seen;
    // The signal mask is per thread, so it is set and read from checked calls, which run on the
    // same thread: the block made in one call is seen in the next, and so is the unblock.
    sigemptyset(&seen);
    const auto maskUsr1 = [&check](int how) {
        check.run([how] {
            sigset_t usr1;
            sigemptyset(&usr1);
            sigaddset(&usr1, SIGUSR1);
            pthread_sigmask(how, &usr1, nullptr);
        });
    };
    maskUsr1(SIG_BLOCK);
    check.run([&] { pthread_sigmask(SIG_SETMASK, nullptr, &seen); });
    EXPECT_EQ(sigismember(&seen, SIGUSR1), 1);
    maskUsr1(SIG_UNBLOCK);
    check.run([&] { pthread_sigmask(SIG_SETMASK, nullptr, &seen); });
    EXPECT_EQ(sigismember(&seen, SIGUSR1), 0);
}

TEST(RealtimeCheck, PassesOnAnExceptionFromTheCall) {
    RealtimeCheck check;
    // An exception thrown in the call reaches run's caller.
    EXPECT_THROW(check.run([] { throw std::runtime_error("from the audio thread"); }),
                 std::runtime_error);
    // The thread goes on serving calls.
    int value = 0;
    check.run([&] { value = 7; });
    EXPECT_EQ(value, 7);
}

TEST(RealtimeCheck, RunsHostCodeOnTheAudioThreadUncounted) {
    RealtimeCheck check;
    long pid = 0;
    // Host code on the audio thread is not counted, yet a checked call made from inside it counts
    // as usual: only its malloc and free, 2 heap faults.
    RealtimeCheck::runHost([&] {
        std::free(kept(std::malloc(64)));
        static std::mutex m;
        m.lock();
        m.unlock();
        pid = syscall(SYS_getpid);
        // A thread started there (a module's worker, say) starts for real.
        std::thread worker([] {});
        worker.join();
        // Process calls from there are direct, and counted.
        check.run([] { std::free(kept(std::malloc(8))); });
    });
    EXPECT_EQ(pid, getpid());
    EXPECT_EQ(check.counts().heapAllocations, 2u);
    EXPECT_EQ(check.counts().locks, 0u);
    EXPECT_EQ(check.counts().systemCalls, 0u);
    // runHost passes an exception on to its caller too.
    EXPECT_THROW(RealtimeCheck::runHost([] { throw std::runtime_error("a failed case"); }),
                 std::runtime_error);

    // A thread started inside a checked call runs too, and its making is seen.
    check.clear();
    bool ran = false;
    // Making a thread allocates, so at least one heap fault is seen.
    check.run([&] {
        std::thread worker([&] { ran = true; });
        worker.join();
    });
    EXPECT_TRUE(ran);
    EXPECT_GE(check.counts().heapAllocations, 1u);
}

// Threads and processes made in a checked call are made, and counted by the
// call's name; a program is not run there (it would end the check), but its
// try is counted.
TEST(RealtimeCheck, CountsThreadsProcessesAndProgramsMadeInItsCalls) {
    SKIP_UNLESS_CHECKED(RealtimeKind::SystemCall);
    if (notes().find("threads and processes") != std::string::npos)
        GTEST_SKIP() << notes();
    // Adds the counts of two call names, since making a thread, process or program can go through
    // either.
    const auto made = [](const RealtimeCounts &c, const char *a, const char *b) {
        const auto count = [&](const char *name) {
            const auto found = c.systemCallsByName.find(name);
            return found == c.systemCallsByName.end() ? uint64_t{0} : found->second;
        };
        return count(a) + count(b);
    };
    RealtimeCheck check;
    bool ran = false;
    check.run([&] {
        std::thread worker([&] { ran = true; });
        worker.join();
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(made(check.counts(), "clone", "clone3"), 1u)
        << ::testing::PrintToString(check.counts().faults());

    check.clear();
    pid_t child = -1;
    check.run([&] {
        // The child leaves at once with 7, which the parent checks to be sure the fork truly ran.
        child = fork();
        if (child == 0)
            _exit(7);
    });
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    EXPECT_EQ(made(check.counts(), "clone", "fork"), 1u)
        << ::testing::PrintToString(check.counts().faults());

    check.clear();
    int result = 0, error = 0;
    check.run([&] {
        // The program is refused with EACCES, so this process goes on, but the attempt is counted.
        result = execl("/bin/true", "true", static_cast<char *>(nullptr));
        error = errno;
    });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(made(check.counts(), "execve", "execveat"), 1u)
        << ::testing::PrintToString(check.counts().faults());

    // Outside checked calls they are neither counted nor refused.
    check.clear();
    // Outside checked calls a fork succeeds and leaves the counts clean.
    RealtimeCheck::runHost([&] {
        child = fork();
        if (child == 0)
            _exit(0);
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(check.counts().clean());
}

TEST(RealtimeCheck, MeasuresTheStackOfItsCalls) {
    RealtimeCheck check;
    check.setMeasureStack(true);
    // 64 KiB touched every 64 bytes and kept volatile, so the stack really is used; the measure
    // must lie between 64 KiB and 80 KiB.
    constexpr size_t kUsed = 64 * 1024;
    check.run([] {
        volatile char big[kUsed];
        for (size_t i = 0; i < kUsed; i += 64)
            big[i] = 1;
        keep(const_cast<char *>(big));
    });
    EXPECT_GE(check.stackBytes(), kUsed);
    EXPECT_LT(check.stackBytes(), kUsed + 16 * 1024);
    check.clear();
    check.run([] {});
    // An empty call uses under 4096 bytes, and once measuring is off the stack reads 0.
    EXPECT_LT(check.stackBytes(), 4096u);
    // Unmeasured calls say nothing.
    check.setMeasureStack(false);
    check.clear();
    check.run([] {});
    EXPECT_EQ(check.stackBytes(), 0u);
}

// --- the heap check ----------------------------------------------------------

// The same pointer, its origin hidden from the compiler, which would
// otherwise refuse the faults these tests make on purpose.
template <class T> T *opaque(T *p) {
    // The empty asm with a "+r" operand hides where p came from, as the comment above explains.
    asm volatile("" : "+r"(p));
    return p;
}

// Runs f as module code of one owner within one numbered call, so blocks and faults are recorded
// under those numbers.
template <class F> void asModule(uint32_t owner, uint32_t call, F f) {
    HeapCheck::enter(owner, call);
    f();
    HeapCheck::leave();
}

TEST(HeapCheck, FindsWhatModuleCodeDoesWrongWithItsBlocks) {
    if (!HeapCheck::available())
        GTEST_SKIP() << notes();
    HeapCheck::start();
    using K = HeapCheck::Fault::Kind;
    // Takes every fault so far, expects exactly one of this kind seen in this call, and returns it
    // for field checks.
    const auto only = [](K kind, uint32_t seenIn) {
        const auto faults = HeapCheck::takeFaults();
        EXPECT_EQ(faults.size(), 1u);
        if (faults.empty())
            return HeapCheck::Fault{kind};
        EXPECT_EQ(faults[0].kind, kind);
        EXPECT_EQ(faults[0].seenIn, seenIn);
        return faults[0];
    };
    // Taking faults empties the list, so this call discards any left from earlier.
    HeapCheck::takeFaults();

    // Written after it was freed: the block is held back, poisoned.
    char *p = nullptr;
    asModule(7, 1, [&] { p = static_cast<char *>(kept(std::malloc(32))); });
    asModule(7, 2, [&] { std::free(opaque(p)); });
    EXPECT_TRUE(HeapCheck::takeFaults().empty());
    asModule(7, 3, [&] { opaque(p)[3] = 1; });
    HeapCheck::Fault f = only(K::WriteAfterFree, 3);
    EXPECT_EQ(f.size, 32u);
    EXPECT_EQ(f.owner, 7u);
    EXPECT_EQ(f.madeIn, 1u);
    EXPECT_EQ(f.freedIn, 2u);

    // Freed again: found, and never handed to the C library twice.
    asModule(7, 4, [&] { std::free(opaque(p)); });
    f = only(K::DoubleFree, 4);
    EXPECT_EQ(f.madeIn, 1u);
    EXPECT_EQ(f.freedIn, 2u);

    // The host's block, freed by the module: found, and left alone.
    auto *host = static_cast<char *>(kept(std::malloc(16)));
    // A block the host allocated and the module frees is reported, not released: the host can
    // still write and free it.
    asModule(7, 5, [&] { std::free(opaque(host)); });
    only(K::ForeignFree, 5);
    opaque(host)[15] = 2; // still the host's
    std::free(opaque(host));

    // new[] released with delete.
    void *array = nullptr;
    // new[] followed by plain delete is reported, naming how the block was made and released.
    asModule(8, 6, [&] { array = kept(new int[4]); });
    asModule(8, 7, [&] { ::operator delete(opaque(array)); });
    f = only(K::WrongRelease, 7);
    EXPECT_STREQ(f.made, "new[]");
    EXPECT_STREQ(f.released, "delete");

    // A block a realloc moved is held back like a freed one.
    char *moved = nullptr, *small = nullptr;
    // Growing from 8 to 4096 bytes moves the block, leaving small freed.
    asModule(9, 8, [&] {
        small = static_cast<char *>(kept(std::malloc(8)));
        moved = static_cast<char *>(kept(std::realloc(small, 4096)));
    });
    EXPECT_NE(moved, small);
    asModule(9, 9, [&] { opaque(small)[0] = 3; });
    only(K::WriteAfterFree, 9);

    // What an owner still holds; the host's frees count too.
    EXPECT_EQ(HeapCheck::leftBy(9).blocks, 1u);
    EXPECT_EQ(HeapCheck::leftBy(9).bytes, 4096u);
    EXPECT_EQ(HeapCheck::leftBy(9).madeIn, 8u);
    std::free(moved);
    EXPECT_EQ(HeapCheck::leftBy(9).blocks, 0u);

    // Host code inside module code, and any code outside, is not recorded.
    asModule(10, 10, [&] {
        RealtimeCheck::HostCode hostCode;
        std::free(kept(std::malloc(8)));
    });
    std::free(kept(std::malloc(8)));
    EXPECT_EQ(HeapCheck::leftBy(10).blocks, 0u);
    EXPECT_TRUE(HeapCheck::takeFaults().empty());
}

TEST(RealtimeCheck, WorksInAForkedChild) {
    RealtimeCheck check;
    check.run([] {});
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The parent's audio thread did not come along; the child needs its own.
        alarm(20);
        RealtimeCheck inChild;
        inChild.run([] { std::free(kept(std::malloc(8))); });
        // The exit status carries the result: 0 when the child's malloc and free gave 2 heap
        // faults.
        _exit(inChild.counts().heapAllocations == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// --- module libraries through the stand-in host ----------------------------

std::unique_ptr<wl::standin::Library> load(const std::string &path) {
    // Reports the loader's error when it fails and returns its null result, which callers assert
    // on.
    wl::standin::Library::Stage stage;
    std::string error;
    auto library = wl::standin::Library::open(path, stage, error);
    EXPECT_TRUE(library) << path << ": " << error;
    return library;
}

// The pins of the broken modules.
enum BrokenPin { kIn = 0, kChoice = 1, kOutput = 2 };

struct Broken {
    const char *file;
    uint64_t heapPerCall, locksPerCall;
    std::map<std::string, uint64_t> systemCallsPerCall;
    // Per-call fault counts and a test of each output sample against its input.
    std::function<bool(float in, float out)> sample; // true when the output is as built
};

TEST(RealtimeCheck, CountsTheFaultsOfBrokenLibrariesAndNoneOfSoundOnes) {
    const bool systemCallsChecked = RealtimeCheck::checks(RealtimeKind::SystemCall);
    const std::vector<Broken> libraries{
        {"allocates_in_process", 2, 0, {}, [](float in, float out) { return in == out; }},
        {"locks_in_process", 0, 1, {}, [](float in, float out) { return in == out; }},
        {"syscall_in_process",
         0,
         0,
         {{"getpid", systemCallsChecked ? 1 : 0}},
         [](float in, float out) { return in == out; }},
        {"writes_nan", 0, 0, {}, [](float, float out) { return std::isnan(out); }},
        {"writes_subnormals",
         0,
         0,
         {},
         [](float, float out) { return std::fpclassify(out) == FP_SUBNORMAL; }},
        {"pass_through", 0, 0, {}, [](float in, float out) { return in == out; }},
    };
    constexpr int32_t kBlock = 256;
    // Three calls covering the block: 100 samples, 1 sample, then 155, making 256.
    const std::vector<std::pair<int32_t, int32_t>> calls{{0, 100}, {100, 1}, {101, 155}};
    // As the validator runs a case: all of it on the audio thread.
    for (const Broken &b : libraries)
        RealtimeCheck::runHost([&] {
            SCOPED_TRACE(b.file);
            auto library = load(std::string(BROKEN_MODULES_DIR) + "/broken_" + b.file + ".wlm");
            ASSERT_TRUE(library);
            wl::standin::Instance instance(library->exports(), 64, kBlock);
            ASSERT_TRUE(instance.create());
            instance.setSampleRate(48000.0f);
            instance.setBlockSize(kBlock);
            instance.bindPins();
            instance.open();
            auto &in = instance.buffer(kIn);
            for (size_t i = 0; i < in.size(); ++i)
                in[i] = 0.25f + static_cast<float>(i % 7) * 0.5f;

            RealtimeCheck check;
            for (auto [offset, count] : calls)
                check.run([&, offset = offset, count = count] { instance.process(offset, count); });
            instance.close();

            const uint64_t n = calls.size();
            const RealtimeCounts c = check.counts();
            EXPECT_EQ(c.heapAllocations, b.heapPerCall * n);
            EXPECT_EQ(c.locks, b.locksPerCall * n);
            std::map<std::string, uint64_t> expected;
            for (const auto &entry : b.systemCallsPerCall)
                if (entry.second != 0)
                    expected[entry.first] = entry.second * n;
            EXPECT_EQ(c.systemCallsByName, expected);
            // The checks change nothing the module computes.
            const auto &out = instance.buffer(kOutput);
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_TRUE(b.sample(in[i], out[i]))
                    << "sample " << i << ": " << in[i] << " -> " << out[i];
        });
}

TEST(RealtimeCheck, CountsNothingForFarcueIn) {
    enum Pin { kLow = 0, kHigh, kCheckDelay, kPulseWidth, kMode, kEventName, kOut };
    auto library = load(FARCUEIN_PATH);
    ASSERT_TRUE(library);
    // A random number and the pid make the event name unique to this run.
    const std::string userName =
        "wltest_realtime_" + std::to_string(std::random_device{}()) + std::to_string(getpid());
    char channelName[wl::channel::kNameCapacity];
    wl::channel::makeChannelName(userName.c_str(), channelName);

    for (uint16_t mode : {uint16_t{0}, uint16_t{1}}) { // Pulsed resets the event, Continuous not
        SCOPED_TRACE(mode == 0 ? "Pulsed" : "Continuous");
        constexpr int32_t kBlock = 128;
        wl::standin::Instance instance(library->exports(), 7, kBlock);
        ASSERT_TRUE(instance.create());
        instance.setSampleRate(1000.0f);
        instance.setBlockSize(kBlock);
        instance.bindPins();
        instance.setStream(kLow, 0.0f);
        instance.setStream(kHigh, 5.0f);
        instance.setStream(kCheckDelay, 0.0f); // a channel test on every sample
        instance.setStream(kPulseWidth, 0.01f);
        instance.setList(kMode, mode);
        instance.setText(kEventName, userName.c_str());
        instance.open();
        instance.pinChanged(kEventName);
        wl::channel::ChannelHandle channel = wl::channel::openExisting(channelName);
        ASSERT_NE(channel, nullptr);

        RealtimeCheck check;
        int highSamples = 0;
        // In each 4 rounds the event is set in round 1 and reset in round 3; each round processes
        // the 128-sample block in 2 calls of 50 and 78.
        for (int round = 0; round < 20; ++round) {
            if (round % 4 == 1)
                wl::channel::set(channel);
            if (round % 4 == 3)
                wl::channel::reset(channel);
            check.run([&] {
                instance.process(0, 50);
                instance.process(50, kBlock - 50);
            });
            for (float v : instance.buffer(kOut))
                highSamples += v == 5.0f;
        }
        wl::channel::close(channel);
        instance.close();
        // Some output must be at the high level of 5, so the clean counts below cover code that
        // saw the event.
        EXPECT_GT(highSamples, 0) << "the event was never seen: the test proves nothing";
        EXPECT_TRUE(check.counts().clean()) << ::testing::PrintToString(check.counts().faults());
    }
}

} // namespace
