// Windows: no interposed allocator, so no heap check; the validator says so.
#include "realtime/heap_check.h"

namespace wl::realtime {

bool HeapCheck::available() { return false; }
void HeapCheck::start() {}
void HeapCheck::enter(uint32_t, uint32_t, bool) {}
void HeapCheck::leave() {}
std::vector<HeapCheck::Fault> HeapCheck::takeFaults(bool) { return {}; }
bool HeapCheck::pendingFault(Fault &) { return false; }
HeapCheck::Left HeapCheck::leftBy(uint32_t) { return {}; }

} // namespace wl::realtime
