// Memory next to an inaccessible page, for host buffers placed so that a
// module reading or writing one sample past an end faults at once; and the
// record of those pages, for whoever explains such a fault. One
// implementation per platform sits behind this interface.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wl::standin {

// The accessible bytes sit right before an inaccessible page (Edge::After)
// or right after one (Edge::Before).
class PageMemory {
  public:
    enum class Edge { Before, After };

    PageMemory() = default;
    ~PageMemory();
    PageMemory(const PageMemory &) = delete;
    PageMemory &operator=(const PageMemory &) = delete;

    // Makes `bytes` (a multiple of 4) of memory against the page; false on
    // failure. `pin` is recorded with the page.
    bool make(size_t bytes, Edge edge, int32_t pin);
    void *data() const { return data_; }

  private:
    void release();
    void *mapping_ = nullptr;
    size_t mappingSize_ = 0;
    void *data_ = nullptr;
    const void *guard_ = nullptr;
};

// What an address inside one of the inaccessible pages is next to. Safe in
// a signal handler.
struct GuardPageHit {
    int32_t pin = -1;
    bool afterTheEnd = false; // else before the start
    long distance = 0;        // bytes from the buffer's edge, 0 for the first one past it
};
bool findGuardPage(const void *address, GuardPageHit &hit);

} // namespace wl::standin
