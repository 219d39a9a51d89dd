// Inside the realtime component: how the interposed allocator
// (interposers_posix.cpp) and the heap check (heap_check_posix.cpp) talk.
#pragma once

#include <cstddef>

namespace wl::realtime::heap {

// The function families, each released by its own kind.
enum class Family : unsigned char { Malloc, New, NewArray };

// Called by the outermost interposer only (not from one interposer inside
// another), on any thread.
// True while the heap check records blocks on this thread.
bool recording();
void allocated(void *p, size_t size, Family family, size_t alignment);
// True when the block must not be given back now: kept in the quarantine, or
// a faulty release that the C library must never see.
bool released(void *p, Family family, size_t alignment);
// realloc by module code: true when it was handled, the result in `out`.
bool reallocated(void *p, size_t size, void *&out);

// Provided by the interposers: the C library's (or the sanitizer's) own
// functions, past the interposers.
void *allocateDirectly(size_t size);
void releaseDirectly(void *p, Family family, size_t alignment);

} // namespace wl::realtime::heap
