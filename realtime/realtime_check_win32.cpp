// Windows: no checks. Calls run directly on the caller's thread, nothing is
// counted, and notes() says so in one line.
#include "realtime/realtime_check.h"

namespace wl::realtime {

struct RealtimeCheck::Tally {};

RealtimeCheck::RealtimeCheck() : tally_(std::make_unique<Tally>()) {}
RealtimeCheck::~RealtimeCheck() = default;

void RealtimeCheck::run(void (*call)(void *), void *context) { call(context); }
void RealtimeCheck::runHost(void (*body)(void *), void *context) { body(context); }

RealtimeCounts RealtimeCheck::counts() const { return {}; }
void RealtimeCheck::clear() {}
void RealtimeCheck::setMeasureStack(bool) {}
size_t RealtimeCheck::stackBytes() const { return 0; }
bool RealtimeCheck::measuresStack() { return false; }

bool RealtimeCheck::checks(RealtimeKind) { return false; }

std::vector<std::string> RealtimeCheck::notes() {
    return {"real-time safety is not checked on Windows: heap allocations, locks and system "
            "calls in process calls go uncounted, and their stack use is not measured"};
}

RealtimeCheck::HostCode::HostCode() {}
RealtimeCheck::HostCode::~HostCode() {}

} // namespace wl::realtime
