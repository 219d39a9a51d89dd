/*
 * Maps buffers that sit against an inaccessible page and keeps a fixed table of those pages, which
 * a fault handler can search without locks. make() maps whole usable pages plus one PROT_NONE
 * page, opens the usable part and places the data flush against the guard page before recording
 * it. release() forgets the record before unmapping. findGuardPage() scans the table for the page
 * holding an address and reports its pin, side and distance. A buffer made while every record is
 * taken still works but is never found.
 */
#include <atomic>
#include <sys/mman.h>
#include <unistd.h>

#include "standin/page_memory.h"

namespace wl::standin {

namespace {

// The pages now guarding a buffer, where a signal handler may read them.
struct GuardRecord {
    // Zero marks a free record; a nonzero page is what a reader trusts.
    std::atomic<uintptr_t> page{0};
    int32_t pin = -1;
    bool afterTheEnd = false;
};
constexpr int kRecords = 256;
GuardRecord records[kRecords];

size_t pageSize() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

void remember(const void *page, int32_t pin, bool afterTheEnd) {
    for (GuardRecord &r : records) {
        uintptr_t empty = 0;
        // Filled in before it is published.
        if (r.page.load() == 0) {
            r.pin = pin;
            r.afterTheEnd = afterTheEnd;
            if (r.page.compare_exchange_strong(empty, reinterpret_cast<uintptr_t>(page)))
                return;
        }
    }
}

void forget(const void *page) {
    for (GuardRecord &r : records)
        if (r.page.load() == reinterpret_cast<uintptr_t>(page))
            r.page.store(0);
}

} // namespace

bool PageMemory::make(size_t bytes, Edge edge, int32_t pin) {
    release();
    const size_t page = pageSize();
    // Rounded up to whole pages: with 4096-byte pages, 100 bytes gives usable 4096 and total 8192.
    const size_t usable = (bytes + page - 1) / page * page;
    const size_t total = usable + page;
    void *mapping = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED)
        return false;
    char *base = static_cast<char *>(mapping);
    char *open = edge == Edge::After ? base : base + page;
    // With bytes zero nothing is opened, and data_ lands on the guard page itself.
    if (usable > 0 && mprotect(open, usable, PROT_READ | PROT_WRITE) != 0) {
        munmap(mapping, total);
        return false;
    }
    mapping_ = mapping;
    mappingSize_ = total;
    // With Edge::After and 100 bytes, data starts at base+3996 and the guard at base+4096, so
    // data[100] faults.
    data_ = edge == Edge::After ? open + usable - bytes : open;
    guard_ = edge == Edge::After ? open + usable : base;
    remember(guard_, pin, edge == Edge::After);
    return true;
}

void PageMemory::release() {
    if (mapping_ == nullptr)
        return;
    // The record goes before the unmap, so a later mapping at the same address is not mistaken for
    // this guard.
    forget(guard_);
    munmap(mapping_, mappingSize_);
    mapping_ = nullptr;
    data_ = nullptr;
    guard_ = nullptr;
}

PageMemory::~PageMemory() { release(); }

bool findGuardPage(const void *address, GuardPageHit &hit) {
    const auto a = reinterpret_cast<uintptr_t>(address);
    const uintptr_t size = pageSize();
    for (const GuardRecord &r : records) {
        const uintptr_t page = r.page.load();
        if (page == 0 || a < page || a >= page + size)
            continue;
        hit.pin = r.pin;
        hit.afterTheEnd = r.afterTheEnd;
        // Zero for the byte right past the edge. If afterTheEnd is false, a = page+size-4 gives a
        // distance of 3.
        hit.distance = static_cast<long>(r.afterTheEnd ? a - page : page + size - 1 - a);
        return true;
    }
    return false;
}

} // namespace wl::standin
