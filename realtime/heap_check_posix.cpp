// The heap check on Linux (heap_check.h). It runs inside malloc and free, so
// it allocates nothing: a table of the blocks module code holds, a ring of
// freed blocks held back (the quarantine) and a few faults, all static, under
// one spin lock.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "realtime/heap_check.h"
#include "realtime/heap_hooks.h"
#include "realtime/realtime_check.h"

namespace wl::realtime {

namespace {

using heap::Family;
using Fault = HeapCheck::Fault;

// The call of the host into module code that this thread is running.
struct ModuleCall {
    bool active = false;
    bool checkFrees = true;
    uint32_t owner = 0;
    uint32_t call = 0;
};
__attribute__((tls_model("initial-exec"))) thread_local ModuleCall tlCall;
// Set while the check gives blocks back itself.
__attribute__((tls_model("initial-exec"))) thread_local bool tlBusy = false;

std::atomic<bool> started{false};
std::atomic<uint32_t> lastCall{0};

class SpinLock {
  public:
    void lock() {
        while (flag_.test_and_set(std::memory_order_acquire)) {
        }
    }
    void unlock() { flag_.clear(std::memory_order_release); }

  private:
    std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};
SpinLock lock;

// The blocks module code holds: open addressing, keyed by address.
struct Block {
    uintptr_t key = 0;
    size_t size = 0;
    uint32_t owner = 0;
    uint32_t call = 0;
    Family family = Family::Malloc;
    size_t alignment = 0;
};
constexpr size_t kSlots = size_t{1} << 16;
Block table[kSlots];
size_t tableUsed = 0;
// Blocks per owner, by owner modulo the size: a zero spares looking through
// the table for what an owner left (owners a multiple apart share a count).
constexpr size_t kOwnerCounts = 4096;
uint32_t ownerBlocks[kOwnerCounts];

size_t slotOf(uintptr_t key) {
    return static_cast<size_t>((static_cast<uint64_t>(key) >> 4) * 0x9E3779B97F4A7C15ull >> 48) &
           (kSlots - 1);
}

Block *find(uintptr_t key) {
    for (size_t i = slotOf(key);; i = (i + 1) & (kSlots - 1)) {
        if (table[i].key == key)
            return &table[i];
        if (table[i].key == 0)
            return nullptr;
    }
}

void insert(const Block &b) {
    for (size_t i = slotOf(b.key);; i = (i + 1) & (kSlots - 1)) {
        if (table[i].key == b.key) {
            --ownerBlocks[table[i].owner % kOwnerCounts];
            ++ownerBlocks[b.owner % kOwnerCounts];
            table[i] = b;
            return;
        }
        if (table[i].key == 0) {
            // A full table records no more: a module with that many blocks
            // at once goes partly unchecked rather than slow.
            if (tableUsed >= kSlots / 4 * 3)
                return;
            table[i] = b;
            ++tableUsed;
            ++ownerBlocks[b.owner % kOwnerCounts];
            return;
        }
    }
}

// Removes the entry, moving later ones of its run back (no tombstones).
void erase(Block *b) {
    size_t hole = static_cast<size_t>(b - table);
    --ownerBlocks[b->owner % kOwnerCounts];
    table[hole] = Block{};
    --tableUsed;
    for (size_t i = (hole + 1) & (kSlots - 1); table[i].key != 0; i = (i + 1) & (kSlots - 1)) {
        const size_t home = slotOf(table[i].key);
        // Moves back when its home is not between the hole and itself.
        const bool between = hole < i ? (home > hole && home <= i) : (home > hole || home <= i);
        if (!between) {
            table[hole] = table[i];
            table[i] = Block{};
            hole = i;
        }
    }
}

// Freed blocks held back, oldest first, each filled with the poison up to a
// limit. The limits keep the look after each call short.
struct Held {
    uintptr_t key;
    size_t size;
    size_t poisoned;
    uint32_t owner, madeIn, freedIn;
    Family family;
    size_t alignment;
};
constexpr size_t kHeld = 256;
constexpr size_t kHeldBytes = 32 * 1024;
constexpr size_t kPoisonPerBlock = 512;
constexpr unsigned char kPoison = 0xDB;
Held held[kHeld];
size_t heldFirst = 0, heldCount = 0, heldBytes = 0;

Held &heldAt(size_t k) { return held[(heldFirst + k) % kHeld]; }

constexpr size_t kFaults = 32;
Fault faults[kFaults];
size_t faultCount = 0;

void addFault(const Fault &f) {
    if (faultCount < kFaults)
        faults[faultCount++] = f;
}

const char *familyName(Family f) {
    switch (f) {
    case Family::Malloc:
        return "malloc";
    case Family::New:
        return "new";
    case Family::NewArray:
        return "new[]";
    }
    return "?";
}

const char *releaseName(Family f) {
    switch (f) {
    case Family::Malloc:
        return "free";
    case Family::New:
        return "delete";
    case Family::NewArray:
        return "delete[]";
    }
    return "?";
}

bool poisonIntact(const Held &h) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(h.key);
    for (size_t i = 0; i < h.poisoned; ++i)
        if (bytes[i] != kPoison)
            return false;
    return true;
}

void lookForWrites(Held &h) {
    if (poisonIntact(h))
        return;
    Fault f{Fault::Kind::WriteAfterFree};
    f.size = h.size;
    f.owner = h.owner;
    f.madeIn = h.madeIn;
    f.freedIn = h.freedIn;
    f.seenIn = lastCall.load();
    addFault(f);
    std::memset(reinterpret_cast<void *>(h.key), kPoison, h.poisoned); // found once
}

// Under the lock: holds the block back, and hands out in `out` the oldest
// ones that no longer fit (fewer than `room`); a block that still does not
// fit is handed out too, to be given back at once.
size_t hold(const Held &h, Held *out, size_t room) {
    size_t evicted = 0;
    const auto full = [&h] { return heldCount == kHeld || heldBytes + h.poisoned > kHeldBytes; };
    while (heldCount > 0 && full() && evicted + 1 < room) {
        Held &oldest = heldAt(0);
        lookForWrites(oldest);
        heldBytes -= oldest.poisoned;
        out[evicted++] = oldest;
        heldFirst = (heldFirst + 1) % kHeld;
        --heldCount;
    }
    if (full()) {
        out[evicted++] = h;
        return evicted;
    }
    std::memset(reinterpret_cast<void *>(h.key), kPoison, h.poisoned);
    heldAt(heldCount++) = h;
    heldBytes += h.poisoned;
    return evicted;
}

Held *findHeld(uintptr_t key) {
    for (size_t k = 0; k < heldCount; ++k)
        if (heldAt(k).key == key)
            return &heldAt(k);
    return nullptr;
}

void giveBack(const Held *blocks, size_t n) {
    tlBusy = true;
    for (size_t i = 0; i < n; ++i)
        heap::releaseDirectly(reinterpret_cast<void *>(blocks[i].key), blocks[i].family,
                              blocks[i].alignment);
    tlBusy = false;
}

} // namespace

namespace heap {

bool recording() { return tlCall.active && !tlBusy && started.load(std::memory_order_relaxed); }

void allocated(void *p, size_t size, Family family, size_t alignment) {
    if (p == nullptr || !recording())
        return;
    lock.lock();
    insert(
        Block{reinterpret_cast<uintptr_t>(p), size, tlCall.owner, tlCall.call, family, alignment});
    lock.unlock();
}

bool released(void *p, Family family, size_t /*alignment: the block's own is used*/) {
    if (p == nullptr || tlBusy || !started.load(std::memory_order_relaxed))
        return false;
    const auto key = reinterpret_cast<uintptr_t>(p);
    lock.lock();
    Block *b = find(key);
    if (!tlCall.active || !tlCall.checkFrees) {
        // Host code: a block of the module's it frees is simply gone.
        if (b != nullptr)
            erase(b);
        lock.unlock();
        return false;
    }
    if (b != nullptr) {
        const Block block = *b;
        erase(b);
        if (block.family != family) {
            Fault f{Fault::Kind::WrongRelease};
            f.size = block.size;
            f.owner = block.owner;
            f.madeIn = block.call;
            f.seenIn = tlCall.call;
            f.made = familyName(block.family);
            f.released = releaseName(family);
            addFault(f);
        }
        // Given back later the way it was allocated, whatever freed it.
        const Held h{key,          block.size,     std::min(block.size, kPoisonPerBlock),
                     block.owner,  block.call,     tlCall.call,
                     block.family, block.alignment};
        Held evicted[4];
        const size_t n = hold(h, evicted, 4);
        lock.unlock();
        giveBack(evicted, n);
        return true;
    }
    Fault f{Fault::Kind::ForeignFree};
    f.seenIn = tlCall.call;
    if (const Held *h = findHeld(key)) {
        f.kind = Fault::Kind::DoubleFree;
        f.size = h->size;
        f.owner = h->owner;
        f.madeIn = h->madeIn;
        f.freedIn = h->freedIn;
    }
    addFault(f);
    lock.unlock();
    return true;
}

bool reallocated(void *p, size_t size, void *&out) {
    if (!recording())
        return false;
    out = nullptr;
    if (p == nullptr) {
        out = allocateDirectly(size);
        allocated(out, size, Family::Malloc, 0);
        return true;
    }
    if (size > 0) {
        lock.lock();
        const Block *b = find(reinterpret_cast<uintptr_t>(p));
        const bool ours = b != nullptr && b->family == Family::Malloc;
        const size_t oldSize = ours ? b->size : 0;
        lock.unlock();
        if (ours) {
            // A new block and the old one held back, so that a pointer kept
            // into the old one shows.
            out = allocateDirectly(size);
            if (out == nullptr)
                return true; // the old block stays, as realloc leaves it
            std::memcpy(out, p, std::min(oldSize, size));
            allocated(out, size, Family::Malloc, 0);
        }
    }
    // Size 0 frees; a block the module does not hold is a fault of its own.
    if (!released(p, Family::Malloc, 0))
        releaseDirectly(p, Family::Malloc, 0);
    return true;
}

} // namespace heap

bool HeapCheck::available() { return RealtimeCheck::checks(RealtimeKind::HeapAllocation); }

void HeapCheck::start() { started.store(true); }

void HeapCheck::enter(uint32_t owner, uint32_t call, bool checkFrees) {
    tlCall = ModuleCall{true, checkFrees, owner, call};
    lastCall.store(call, std::memory_order_relaxed);
}

void HeapCheck::leave() { tlCall.active = false; }

std::vector<HeapCheck::Fault> HeapCheck::takeFaults(bool lookAtHeld) {
    Fault found[kFaults];
    size_t n = 0;
    lock.lock();
    for (size_t k = 0; lookAtHeld && k < heldCount; ++k)
        lookForWrites(heldAt(k));
    n = faultCount;
    std::copy(faults, faults + n, found);
    faultCount = 0;
    lock.unlock();
    return std::vector<Fault>(found, found + n);
}

bool HeapCheck::pendingFault(Fault &fault) {
    if (faultCount == 0)
        return false;
    fault = faults[0];
    return true;
}

HeapCheck::Left HeapCheck::leftBy(uint32_t owner) {
    Left left;
    lock.lock();
    if (ownerBlocks[owner % kOwnerCounts] == 0) {
        lock.unlock();
        return left;
    }
    for (const Block &b : table) {
        if (b.key == 0 || b.owner != owner)
            continue;
        if (left.blocks++ == 0)
            left.madeIn = b.call;
        left.bytes += b.size;
    }
    lock.unlock();
    return left;
}

} // namespace wl::realtime
