// The interposers: malloc and its relatives, every operator new and delete,
// and the lock functions, each counted in a checked call and then forwarded
// to its next definition, looked up here. README.md tells how they work.
#include "realtime/realtime_check_posix_internal.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <new>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include "realtime/heap_hooks.h"

namespace wl::realtime {
namespace {

// Set while the next definitions are looked up: dlsym's allocations then
// come from the bootstrap buffer.
__attribute__((tls_model("initial-exec"))) thread_local bool tlResolving = false;

// Raises the thread's tlQuiet for its lifetime and lowers it on destruction; copying is deleted so
// each raise has exactly one matching lower. The interposers read tlQuiet == 0 to tell whether
// they are the outermost call, so anything a forwarded function allocates or releases while one
// lives is not shown to the heap check.
struct Quiet {
    Quiet() { ++tlQuiet; }
    ~Quiet() { --tlQuiet; }
    Quiet(const Quiet &) = delete;
    Quiet &operator=(const Quiet &) = delete;
};

// --- the next definitions of the interposed functions ----------------------

#if __SIZEOF_SIZE_T__ == 8
#define WL_SIZE_T "m"
#else
// Itanium mangling of size_t: "j" is unsigned int on 32-bit targets and "m" is unsigned long on
// 64-bit ones. The operator names below are built from it, so a wrong letter would make every
// required lookup fail and abort.
#define WL_SIZE_T "j"
#endif
// Mangled parameter suffixes for std::align_val_t and const std::nothrow_t&, appended after the
// size in the operator names.
#define WL_ALIGN   "St11align_val_t"
#define WL_NOTHROW "RKSt9nothrow_t"

// One slot per interposed function, holding the definition that follows this one in lookup order.
// The interposers call through these slots so they never call themselves.
struct Next {
    void *(*malloc)(size_t);
    void *(*calloc)(size_t, size_t);
    void *(*realloc)(void *, size_t);
    void *(*reallocarray)(void *, size_t, size_t);
    void (*free)(void *);
    void *(*aligned_alloc)(size_t, size_t);
    int (*posix_memalign)(void **, size_t, size_t);
    void *(*memalign)(size_t, size_t);
    void *(*valloc)(size_t);
    void *(*pvalloc)(size_t);

    void *(*newSize)(size_t);
    void *(*newArray)(size_t);
    void *(*newNothrow)(size_t, const std::nothrow_t &);
    void *(*newArrayNothrow)(size_t, const std::nothrow_t &);
    void *(*newAligned)(size_t, std::align_val_t);
    void *(*newArrayAligned)(size_t, std::align_val_t);
    void *(*newAlignedNothrow)(size_t, std::align_val_t, const std::nothrow_t &);
    void *(*newArrayAlignedNothrow)(size_t, std::align_val_t, const std::nothrow_t &);
    void (*deletePlain)(void *);
    void (*deleteArray)(void *);
    void (*deleteNothrow)(void *, const std::nothrow_t &);
    void (*deleteArrayNothrow)(void *, const std::nothrow_t &);
    void (*deleteSized)(void *, size_t);
    void (*deleteArraySized)(void *, size_t);
    void (*deleteAligned)(void *, std::align_val_t);
    void (*deleteArrayAligned)(void *, std::align_val_t);
    void (*deleteAlignedNothrow)(void *, std::align_val_t, const std::nothrow_t &);
    void (*deleteArrayAlignedNothrow)(void *, std::align_val_t, const std::nothrow_t &);
    void (*deleteSizedAligned)(void *, size_t, std::align_val_t);
    void (*deleteArraySizedAligned)(void *, size_t, std::align_val_t);

    int (*mutexLock)(pthread_mutex_t *);
    int (*mutexTrylock)(pthread_mutex_t *);
    int (*mutexTimedlock)(pthread_mutex_t *, const struct timespec *);
    int (*rwlockRdlock)(pthread_rwlock_t *);
    int (*rwlockWrlock)(pthread_rwlock_t *);
    int (*rwlockTryrdlock)(pthread_rwlock_t *);
    int (*rwlockTrywrlock)(pthread_rwlock_t *);
    int (*rwlockTimedrdlock)(pthread_rwlock_t *, const struct timespec *);
    int (*rwlockTimedwrlock)(pthread_rwlock_t *, const struct timespec *);
    int (*spinLock)(pthread_spinlock_t *);
    int (*spinTrylock)(pthread_spinlock_t *);
    int (*condWait)(pthread_cond_t *, pthread_mutex_t *);
    int (*condTimedwait)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *);
    int (*semWait)(sem_t *);
    int (*semTrywait)(sem_t *);
    int (*semTimedwait)(sem_t *, const struct timespec *);
    int (*mtxLock)(void *);
    int (*mtxTrylock)(void *);
    int (*mtxTimedlock)(void *, const struct timespec *);
};

// Filled once by resolveNext and read through nextDefinitions. nextResolved is stored with release
// only after every slot is written, so a reader that sees it true with acquire also sees the whole
// table.
Next next;
std::atomic<bool> nextResolved{false};

[[noreturn]] void missing(const char *name) {
    // No allocation here: this may be the allocator's own set-up.
    const char prefix[] = "realtime check: no next definition of ";
    // Only raw write() on descriptor 2 is used, because stdio may allocate. The results are
    // ignored because the process aborts next anyway.
    ssize_t ignored = write(2, prefix, sizeof prefix - 1);
    ignored = write(2, name, std::strlen(name));
    ignored = write(2, "\n", 1);
    (void)ignored;
    std::abort();
}

// Looks the name up past this object. A missing required name aborts with that name. A missing
// optional name leaves the slot null.
template <class T> void bind(T &slot, const char *name, bool required = true) {
    void *p = dlsym(RTLD_NEXT, name);
    if (p == nullptr && required)
        missing(name);
    slot = reinterpret_cast<T>(p);
}

// tlResolving must be set before the first dlsym, because dlsym may itself call malloc, calloc or
// realloc, and those must not reach nextDefinitions while it is still unfinished. The flag is
// per-thread, so only the resolving thread is served from the bootstrap buffer.
void resolveNext() {
    tlResolving = true;
    bind(next.malloc, "malloc");
    bind(next.calloc, "calloc");
    bind(next.realloc, "realloc");
    bind(next.reallocarray, "reallocarray");
    bind(next.free, "free");
    bind(next.aligned_alloc, "aligned_alloc");
    bind(next.posix_memalign, "posix_memalign");
    bind(next.memalign, "memalign");
    bind(next.valloc, "valloc");
    bind(next.pvalloc, "pvalloc");

    bind(next.newSize, "_Znw" WL_SIZE_T);
    bind(next.newArray, "_Zna" WL_SIZE_T);
    bind(next.newNothrow, "_Znw" WL_SIZE_T WL_NOTHROW);
    bind(next.newArrayNothrow, "_Zna" WL_SIZE_T WL_NOTHROW);
    bind(next.newAligned, "_Znw" WL_SIZE_T WL_ALIGN);
    bind(next.newArrayAligned, "_Zna" WL_SIZE_T WL_ALIGN);
    bind(next.newAlignedNothrow, "_Znw" WL_SIZE_T WL_ALIGN WL_NOTHROW);
    bind(next.newArrayAlignedNothrow, "_Zna" WL_SIZE_T WL_ALIGN WL_NOTHROW);
    bind(next.deletePlain, "_ZdlPv");
    bind(next.deleteArray, "_ZdaPv");
    bind(next.deleteNothrow, "_ZdlPv" WL_NOTHROW);
    bind(next.deleteArrayNothrow, "_ZdaPv" WL_NOTHROW);
    bind(next.deleteSized, "_ZdlPv" WL_SIZE_T);
    bind(next.deleteArraySized, "_ZdaPv" WL_SIZE_T);
    bind(next.deleteAligned, "_ZdlPv" WL_ALIGN);
    bind(next.deleteArrayAligned, "_ZdaPv" WL_ALIGN);
    bind(next.deleteAlignedNothrow, "_ZdlPv" WL_ALIGN WL_NOTHROW);
    bind(next.deleteArrayAlignedNothrow, "_ZdaPv" WL_ALIGN WL_NOTHROW);
    bind(next.deleteSizedAligned, "_ZdlPv" WL_SIZE_T WL_ALIGN);
    bind(next.deleteArraySizedAligned, "_ZdaPv" WL_SIZE_T WL_ALIGN);

    bind(next.mutexLock, "pthread_mutex_lock");
    bind(next.mutexTrylock, "pthread_mutex_trylock");
    bind(next.mutexTimedlock, "pthread_mutex_timedlock");
    bind(next.rwlockRdlock, "pthread_rwlock_rdlock");
    bind(next.rwlockWrlock, "pthread_rwlock_wrlock");
    bind(next.rwlockTryrdlock, "pthread_rwlock_tryrdlock");
    bind(next.rwlockTrywrlock, "pthread_rwlock_trywrlock");
    bind(next.rwlockTimedrdlock, "pthread_rwlock_timedrdlock");
    bind(next.rwlockTimedwrlock, "pthread_rwlock_timedwrlock");
    bind(next.spinLock, "pthread_spin_lock");
    bind(next.spinTrylock, "pthread_spin_trylock");
    bind(next.condWait, "pthread_cond_wait");
    bind(next.condTimedwait, "pthread_cond_timedwait");
    bind(next.semWait, "sem_wait");
    bind(next.semTrywait, "sem_trywait");
    bind(next.semTimedwait, "sem_timedwait");
    // C11 locks arrived with glibc 2.28.
    bind(next.mtxLock, "mtx_lock", false);
    bind(next.mtxTrylock, "mtx_trylock", false);
    bind(next.mtxTimedlock, "mtx_timedlock", false);
    tlResolving = false;
    // Published last, so that no thread skips resolution while some slots are still unset.
    nextResolved.store(true, std::memory_order_release);
}

// Resolution happens at the first allocation, long before a second thread
// exists; a race would only store the same values twice.
inline const Next &nextDefinitions() {
    // Acquire pairs with the release store in resolveNext.
    if (!nextResolved.load(std::memory_order_acquire))
        resolveNext();
    return next;
}

// Blocks for dlsym while the next definitions are looked up: zeroed, never
// reused, never freed.
alignas(std::max_align_t) char bootstrap[16384];
// Bump index into bootstrap; it only ever grows. fetch_add gives concurrent callers disjoint
// ranges.
std::atomic<size_t> bootstrapUsed{0};

// Plain address-range test. Null falls outside it, so free(nullptr) and realloc(nullptr, n) take
// their normal paths.
bool inBootstrap(const void *p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    auto b = reinterpret_cast<uintptr_t>(bootstrap);
    return a >= b && a < b + sizeof bootstrap;
}

// Each block is a one-step header holding the requested size, followed by the data rounded up to
// whole steps, so every returned pointer keeps max_align_t alignment.
void *bootstrapAlloc(size_t size) {
    // Room for the size in front, for realloc.
    const size_t step = alignof(std::max_align_t);
    // With a step of 16: size 20 rounds to 32, plus the 16-byte header, gives need = 48. Size 0
    // still takes 16 bytes.
    const size_t need = (size + step - 1) / step * step + step;
    size_t at = bootstrapUsed.fetch_add(need);
    // On exhaustion the index stays advanced past the end and the process aborts, since no
    // allocator is yet available to fall back to.
    if (at + need > sizeof bootstrap)
        missing("allocation during start-up (bootstrap buffer exhausted)");
    // The header sits at `at` and the caller's block starts one step later. bootstrapSize reads
    // the header back when realloc copies a block out.
    std::memcpy(bootstrap + at, &size, sizeof size);
    return bootstrap + at + step;
}

// Only valid for pointers returned by bootstrapAlloc. It reads the size header one step before p.
size_t bootstrapSize(const void *p) {
    size_t size;
    std::memcpy(&size, static_cast<const char *>(p) - alignof(std::max_align_t), sizeof size);
    return size;
}

// Counts only when countingTally() returns a tally; a null result means this call is not counted.
inline void countHeap() {
    if (Tally *t = countingTally())
        ++t->heap;
}

// The count comes before the call. Quiet then covers the whole forwarded call, so an operator new
// that calls malloc is recorded once, as its outermost form.
template <class Fn, class... A> inline auto forwardHeap(Fn fn, A... a) {
    countHeap();
    Quiet quiet;
    return fn(a...);
}

// An allocation: counted, forwarded, and shown to the heap check when it is
// the outermost one (operator new calling malloc is one allocation).
template <class Fn, class... A>
inline void *forwardAllocation(heap::Family family, size_t size, size_t alignment, Fn fn, A... a) {
    // Read before forwardHeap raises tlQuiet; read afterwards, it could never be true.
    // heap::allocated runs after Quiet has ended.
    const bool outer = tlQuiet == 0;
    void *p = forwardHeap(fn, a...);
    if (outer && heap::recording())
        heap::allocated(p, size, family, alignment);
    return p;
}

// A release: counted, then given to the heap check, which may keep the
// block back; otherwise forwarded. Releasing null does nothing, and is not
// counted.
template <class Fn, class... A>
inline void forwardRelease(heap::Family family, size_t alignment, Fn fn, void *p, A... a) {
    // Null returns before counting, matching free(nullptr) and delete nullptr, which do nothing.
    if (p == nullptr)
        return;
    const bool outer = tlQuiet == 0;
    countHeap();
    Quiet quiet;
    // When the heap check keeps the block (quarantine or faulty release), the next definition
    // never receives it.
    if (outer && heap::released(p, family, alignment))
        return;
    fn(p, a...);
}

// Counts one lock per call before forwarding, whatever the result, so a failed trylock or a
// timed-out wait still counts.
template <class Fn, class... A> inline int forwardLock(Fn fn, A... a) {
    if (Tally *t = countingTally())
        ++t->locks;
    Quiet quiet;
    return fn(a...);
}

} // namespace
} // namespace wl::realtime

// --- the interposers -------------------------------------------------------
// noexcept where the C library's declarations say so (__THROW).

using wl::realtime::forwardAllocation;
using wl::realtime::forwardHeap;
using wl::realtime::forwardLock;
using wl::realtime::forwardRelease;
using wl::realtime::nextDefinitions;
using wl::realtime::heap::Family;

// While resolving on this thread, blocks come from the bootstrap buffer and are neither counted
// nor recorded.
extern "C" void *malloc(size_t size) noexcept {
    if (wl::realtime::tlResolving)
        return wl::realtime::bootstrapAlloc(size);
    return forwardAllocation(Family::Malloc, size, 0, nextDefinitions().malloc, size);
}

extern "C" void *calloc(size_t count, size_t size) noexcept {
    if (wl::realtime::tlResolving) {
        // Overflow guard: on 64-bit, count = 2^63 with size = 2 exceeds SIZE_MAX / 2 and yields
        // null. No memset is needed, because the static buffer starts zeroed and is never reused.
        if (size != 0 && count > SIZE_MAX / size)
            return nullptr;
        return wl::realtime::bootstrapAlloc(count * size);
    }
    return forwardAllocation(Family::Malloc, count * size, 0, nextDefinitions().calloc, count,
                             size);
}

// Bootstrap blocks are never returned to the C library, which did not allocate them, and freeing
// them is not counted.
extern "C" void free(void *p) noexcept {
    if (wl::realtime::inBootstrap(p))
        return;
    forwardRelease(Family::Malloc, 0, nextDefinitions().free, p);
}

extern "C" void *realloc(void *p, size_t size) noexcept {
    // A bootstrap block is moved out by copying min(old, size) bytes into a new block. Outside
    // resolution that new block comes through the malloc interposer and is counted there. The old
    // block stays in the buffer.
    if (wl::realtime::inBootstrap(p)) {
        void *fresh = wl::realtime::tlResolving ? wl::realtime::bootstrapAlloc(size) : malloc(size);
        if (fresh != nullptr) {
            size_t old = wl::realtime::bootstrapSize(p);
            std::memcpy(fresh, p, old < size ? old : size);
        }
        return fresh;
    }
    if (wl::realtime::tlResolving && p == nullptr)
        return wl::realtime::bootstrapAlloc(size);
    // Read before Quiet raises tlQuiet, as in forwardAllocation.
    const bool outer = wl::realtime::tlQuiet == 0;
    wl::realtime::countHeap();
    wl::realtime::Quiet quiet;
    void *out = nullptr;
    // The heap check may take over a block it recorded; `out` is then the result.
    if (outer && wl::realtime::heap::reallocated(p, size, out))
        return out;
    // A block of the module's that host code resizes is no longer recorded.
    if (outer && p != nullptr)
        wl::realtime::heap::released(p, Family::Malloc, 0);
    // heap::released's answer is ignored here, so p still goes to the next realloc.
    return nextDefinitions().realloc(p, size);
}

extern "C" void *reallocarray(void *p, size_t count, size_t size) noexcept {
    // An overflowing product sets ENOMEM and returns null, leaving p untouched. Otherwise the
    // realloc interposer does the work and counts it once.
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(p, count * size);
}

// Alignment is recorded as 0 because a Malloc-family block is released by free whatever its
// alignment (see releaseDirectly).
extern "C" void *aligned_alloc(size_t alignment, size_t size) noexcept {
    return forwardAllocation(Family::Malloc, size, 0, nextDefinitions().aligned_alloc, alignment,
                             size);
}

extern "C" int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
    // Cannot use forwardAllocation because the result is an error code. *out is read only when the
    // call reports success.
    const bool outer = wl::realtime::tlQuiet == 0;
    const int error = forwardHeap(nextDefinitions().posix_memalign, out, alignment, size);
    if (outer && error == 0 && wl::realtime::heap::recording())
        wl::realtime::heap::allocated(*out, size, Family::Malloc, 0);
    return error;
}

// Obsolete forms, declared only in <malloc.h>, which nothing here needs.
extern "C" void *memalign(size_t alignment, size_t size) noexcept;
// Prototypes given here so the definitions below have declarations without including <malloc.h>.
extern "C" void *pvalloc(size_t size) noexcept;

extern "C" void *memalign(size_t alignment, size_t size) noexcept {
    return forwardAllocation(Family::Malloc, size, 0, nextDefinitions().memalign, alignment, size);
}

extern "C" void *valloc(size_t size) noexcept {
    return forwardAllocation(Family::Malloc, size, 0, nextDefinitions().valloc, size);
}

extern "C" void *pvalloc(size_t size) noexcept {
    return forwardAllocation(Family::Malloc, size, 0, nextDefinitions().pvalloc, size);
}

// The C++ forms, one line each: the family, the function, its parameters and
// the arguments passed on. Aligned forms remember their alignment, which
// their release needs.
#define WL_ALIGNMENT(a) static_cast<size_t>(a)
// New and NewArray are recorded apart so the heap check can tell a block released by the wrong
// kind of delete.
void *operator new(size_t size) {
    return forwardAllocation(Family::New, size, 0, nextDefinitions().newSize, size);
}
void *operator new[](size_t size) {
    return forwardAllocation(Family::NewArray, size, 0, nextDefinitions().newArray, size);
}
void *operator new(size_t size, const std::nothrow_t &t) noexcept {
    return forwardAllocation(Family::New, size, 0, nextDefinitions().newNothrow, size, t);
}
void *operator new[](size_t size, const std::nothrow_t &t) noexcept {
    return forwardAllocation(Family::NewArray, size, 0, nextDefinitions().newArrayNothrow, size, t);
}
void *operator new(size_t size, std::align_val_t a) {
    return forwardAllocation(Family::New, size, WL_ALIGNMENT(a), nextDefinitions().newAligned, size,
                             a);
}
void *operator new[](size_t size, std::align_val_t a) {
    return forwardAllocation(Family::NewArray, size, WL_ALIGNMENT(a),
                             nextDefinitions().newArrayAligned, size, a);
}
void *operator new(size_t size, std::align_val_t a, const std::nothrow_t &t) noexcept {
    return forwardAllocation(Family::New, size, WL_ALIGNMENT(a),
                             nextDefinitions().newAlignedNothrow, size, a, t);
}
void *operator new[](size_t size, std::align_val_t a, const std::nothrow_t &t) noexcept {
    return forwardAllocation(Family::NewArray, size, WL_ALIGNMENT(a),
                             nextDefinitions().newArrayAlignedNothrow, size, a, t);
}

// Each delete passes its own family, plus the alignment for aligned forms; this is what
// heap::released checks against the allocation.
void operator delete(void *p) noexcept {
    forwardRelease(Family::New, 0, nextDefinitions().deletePlain, p);
}
void operator delete[](void *p) noexcept {
    forwardRelease(Family::NewArray, 0, nextDefinitions().deleteArray, p);
}
void operator delete(void *p, const std::nothrow_t &t) noexcept {
    forwardRelease(Family::New, 0, nextDefinitions().deleteNothrow, p, t);
}
void operator delete[](void *p, const std::nothrow_t &t) noexcept {
    forwardRelease(Family::NewArray, 0, nextDefinitions().deleteArrayNothrow, p, t);
}
void operator delete(void *p, size_t size) noexcept {
    // The size goes only to the next definition; the heap check is given the family and alignment
    // alone.
    forwardRelease(Family::New, 0, nextDefinitions().deleteSized, p, size);
}
void operator delete[](void *p, size_t size) noexcept {
    forwardRelease(Family::NewArray, 0, nextDefinitions().deleteArraySized, p, size);
}
void operator delete(void *p, std::align_val_t a) noexcept {
    forwardRelease(Family::New, WL_ALIGNMENT(a), nextDefinitions().deleteAligned, p, a);
}
void operator delete[](void *p, std::align_val_t a) noexcept {
    forwardRelease(Family::NewArray, WL_ALIGNMENT(a), nextDefinitions().deleteArrayAligned, p, a);
}
void operator delete(void *p, std::align_val_t a, const std::nothrow_t &t) noexcept {
    forwardRelease(Family::New, WL_ALIGNMENT(a), nextDefinitions().deleteAlignedNothrow, p, a, t);
}
void operator delete[](void *p, std::align_val_t a, const std::nothrow_t &t) noexcept {
    forwardRelease(Family::NewArray, WL_ALIGNMENT(a), nextDefinitions().deleteArrayAlignedNothrow,
                   p, a, t);
}
void operator delete(void *p, size_t size, std::align_val_t a) noexcept {
    forwardRelease(Family::New, WL_ALIGNMENT(a), nextDefinitions().deleteSizedAligned, p, size, a);
}
void operator delete[](void *p, size_t size, std::align_val_t a) noexcept {
    forwardRelease(Family::NewArray, WL_ALIGNMENT(a), nextDefinitions().deleteArraySizedAligned, p,
                   size, a);
}
#undef WL_ALIGNMENT

namespace wl::realtime::heap {

// Bypasses the interposers: not counted, not recorded, and not Quiet-guarded.
void *allocateDirectly(size_t size) { return nextDefinitions().malloc(size); }

// Picks the release for a block the heap check held back, from its family and alignment alone. A
// nonzero alignment selects the aligned delete, since an aligned block must go back through it.
// Sized forms are not needed, because the unsized ones accept any block of their family.
void releaseDirectly(void *p, Family family, size_t alignment) {
    const auto a = static_cast<std::align_val_t>(alignment);
    switch (family) {
    case Family::Malloc:
        nextDefinitions().free(p);
        break;
    case Family::New:
        if (alignment != 0)
            nextDefinitions().deleteAligned(p, a);
        else
            nextDefinitions().deletePlain(p);
        break;
    case Family::NewArray:
        if (alignment != 0)
            nextDefinitions().deleteArrayAligned(p, a);
        else
            nextDefinitions().deleteArray(p);
        break;
    }
}

} // namespace wl::realtime::heap

// The lock functions, one line each: the exception clause the C library
// declares (cancellation points may throw), the name, the slot of its
// next definition, the parameters, then the arguments passed on.
#define WL_MAY_THROW
// Expands to a declaration and then a definition with the same exception clause. The parameter
// list is pasted verbatim and the trailing arguments are forwarded through forwardLock.
#define WL_LOCK_FUNCTION(throws, name, slot, params, ...)                                          \
    extern "C" int name params throws;                                                             \
    extern "C" int name params throws { return forwardLock(nextDefinitions().slot, __VA_ARGS__); }
// Every lock entry point counts one lock before it runs, including the try forms and the semaphore
// and condition waits.
WL_LOCK_FUNCTION(noexcept, pthread_mutex_lock, mutexLock, (pthread_mutex_t * m), m)
WL_LOCK_FUNCTION(noexcept, pthread_mutex_trylock, mutexTrylock, (pthread_mutex_t * m), m)
WL_LOCK_FUNCTION(noexcept, pthread_mutex_timedlock, mutexTimedlock,
                 (pthread_mutex_t * m, const struct timespec *t), m, t)
WL_LOCK_FUNCTION(noexcept, pthread_rwlock_rdlock, rwlockRdlock, (pthread_rwlock_t * l), l)
WL_LOCK_FUNCTION(noexcept, pthread_rwlock_wrlock, rwlockWrlock, (pthread_rwlock_t * l), l)
WL_LOCK_FUNCTION(noexcept, pthread_rwlock_tryrdlock, rwlockTryrdlock, (pthread_rwlock_t * l), l)
WL_LOCK_FUNCTION(noexcept, pthread_rwlock_trywrlock, rwlockTrywrlock, (pthread_rwlock_t * l), l)
WL_LOCK_FUNCTION(noexcept, pthread_rwlock_timedrdlock, rwlockTimedrdlock,
                 (pthread_rwlock_t * l, const struct timespec *t), l, t)
WL_LOCK_FUNCTION(noexcept, pthread_rwlock_timedwrlock, rwlockTimedwrlock,
                 (pthread_rwlock_t * l, const struct timespec *t), l, t)
WL_LOCK_FUNCTION(noexcept, pthread_spin_lock, spinLock, (pthread_spinlock_t * l), l)
WL_LOCK_FUNCTION(noexcept, pthread_spin_trylock, spinTrylock, (pthread_spinlock_t * l), l)
WL_LOCK_FUNCTION(WL_MAY_THROW, pthread_cond_wait, condWait,
                 (pthread_cond_t * c, pthread_mutex_t *m), c, m)
WL_LOCK_FUNCTION(WL_MAY_THROW, pthread_cond_timedwait, condTimedwait,
                 (pthread_cond_t * c, pthread_mutex_t *m, const struct timespec *t), c, m, t)
WL_LOCK_FUNCTION(WL_MAY_THROW, sem_wait, semWait, (sem_t * s), s)
WL_LOCK_FUNCTION(noexcept, sem_trywait, semTrywait, (sem_t * s), s)
WL_LOCK_FUNCTION(WL_MAY_THROW, sem_timedwait, semTimedwait, (sem_t * s, const struct timespec *t),
                 s, t)
// <threads.h> is a C header; mtx_t is only ever passed through.
WL_LOCK_FUNCTION(WL_MAY_THROW, mtx_lock, mtxLock, (void *m), m)
WL_LOCK_FUNCTION(WL_MAY_THROW, mtx_trylock, mtxTrylock, (void *m), m)
WL_LOCK_FUNCTION(WL_MAY_THROW, mtx_timedlock, mtxTimedlock, (void *m, const struct timespec *t), m,
                 t)
#undef WL_LOCK_FUNCTION
#undef WL_MAY_THROW
