// What every platform shares: names and the report lines.
#include "realtime/realtime_check.h"

namespace wl::realtime {

// "?" is reached only for a value outside the three enumerators, such as one cast from an integer.
const char *realtimeKindName(RealtimeKind kind) {
    switch (kind) {
    case RealtimeKind::HeapAllocation:
        return "heap allocation";
    case RealtimeKind::Lock:
        return "lock";
    case RealtimeKind::SystemCall:
        return "system call";
    }
    return "?";
}

uint64_t RealtimeCounts::count(RealtimeKind kind) const {
    switch (kind) {
    case RealtimeKind::HeapAllocation:
        return heapAllocations;
    case RealtimeKind::Lock:
        return locks;
    case RealtimeKind::SystemCall:
        return systemCalls;
    }
    return 0;
}

// Kinds are reported in the fixed order heap, lock, system call, and zero counts are skipped. The
// name list follows the map's key order: {getpid:1, write:2} gives "system call: 3 (getpid 1,
// write 2)", where 3 is systemCalls rather than the sum of the map.
std::vector<std::string> RealtimeCounts::faults() const {
    std::vector<std::string> lines;
    for (RealtimeKind kind :
         {RealtimeKind::HeapAllocation, RealtimeKind::Lock, RealtimeKind::SystemCall}) {
        const uint64_t n = count(kind);
        if (n == 0)
            continue;
        std::string line = std::string(realtimeKindName(kind)) + ": " + std::to_string(n);
        if (kind == RealtimeKind::SystemCall && !systemCallsByName.empty()) {
            std::string names;
            for (const auto &entry : systemCallsByName)
                names +=
                    (names.empty() ? "" : ", ") + entry.first + " " + std::to_string(entry.second);
            line += " (" + names + ")";
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace wl::realtime
