/*
 * Maps memory for PageMemory with one inaccessible page on the chosen side and the requested bytes
 * placed flush against it, so that touching one byte past that edge faults.
 */
#include <windows.h>

#include "standin/page_memory.h"

namespace wl::standin {

namespace {

size_t pageSize() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

} // namespace

bool PageMemory::make(size_t bytes, Edge edge, int32_t) {
    // A second make frees the earlier mapping first.
    release();
    const size_t page = pageSize();
    // Rounds up to whole pages: with 4096-byte pages, 100 bytes give usable 4096 and total 8192.
    const size_t usable = (bytes + page - 1) / page * page;
    const size_t total = usable + page;
    void *mapping = VirtualAlloc(nullptr, total, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    if (mapping == nullptr)
        return false;
    char *base = static_cast<char *>(mapping);
    char *open = edge == Edge::After ? base : base + page;
    DWORD before = 0;
    if (usable > 0 && !VirtualProtect(open, usable, PAGE_READWRITE, &before)) {
        VirtualFree(mapping, 0, MEM_RELEASE);
        return false;
    }
    mapping_ = mapping;
    mappingSize_ = total;
    // For After, the data ends exactly where the guard page begins: 100 bytes start at base +
    // 3996.
    data_ = edge == Edge::After ? open + usable - bytes : open;
    guard_ = edge == Edge::After ? open + usable : base;
    return true;
}

void PageMemory::release() {
    if (mapping_ == nullptr)
        return;
    VirtualFree(mapping_, 0, MEM_RELEASE);
    mapping_ = nullptr;
    data_ = nullptr;
    guard_ = nullptr;
}

PageMemory::~PageMemory() { release(); }

// A fault is an exception on Windows, reported as such; its address is not
// explained.
bool findGuardPage(const void *, GuardPageHit &) { return false; }

} // namespace wl::standin
