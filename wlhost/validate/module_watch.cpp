#include "wlhost/validate/module_watch.h"

#include "realtime/heap_check.h"
#include "realtime/realtime_check.h"
#include "wlhost/validate/crash_report.h"

namespace wl::host::validate {

namespace {

using wl::realtime::HeapCheck;
using wl::standin::ModuleCall;

std::string pending;
// The first instance that left blocks behind: a lazily made global of the
// library's may be charged to it, so only a second one makes a leak.
uint32_t firstLeaker = 0;
HeapCheck::Left firstLeft;

std::string ownerName(uint32_t owner) {
    return owner == 0 ? "the library" : "instance " + std::to_string(owner);
}

std::string bytes(size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

std::string describe(const HeapCheck::Fault &f, uint32_t current) {
    using K = HeapCheck::Fault::Kind;
    const std::string block = "a block of " + bytes(f.size) + " that " + ownerName(f.owner) +
                              " allocated in " + callName(f.madeIn);
    switch (f.kind) {
    case K::WriteAfterFree:
        return "write after free: " + block + " and freed in " + callName(f.freedIn) +
               " was written to by the end of " + callName(f.seenIn) + " of " + ownerName(current);
    case K::DoubleFree:
        return "double free: " + block + " and freed in " + callName(f.freedIn) +
               " was freed again in " + callName(f.seenIn) + " of " + ownerName(current);
    case K::ForeignFree:
        return std::string("foreign free: ") + callName(f.seenIn) + " of " + ownerName(current) +
               " freed memory the module never allocated (the host's, or no heap block at all)";
    case K::WrongRelease:
        return "mismatched free: " + block + " with " + f.made + " was released with " +
               f.released + " in " + callName(f.seenIn) + " of " + ownerName(current);
    }
    return "heap fault";
}

void notice(const std::string &failure) {
    if (pending.empty())
        pending = failure;
}

// Looking at the freed blocks held back costs a pass over them: done after
// the calls that do the module's work (open, close, events, makeModule), after
// every 64th process call (they come by the thousand), and at the end of the
// case; a write is then found by the end of a later call than its own.
constexpr uint32_t kProcessCallsPerLook = 64;
uint32_t processCalls = 0;

bool looksAfter(const ModuleCall &call) {
    switch (call.kind) {
    case ModuleCall::Kind::Process:
        return ++processCalls % kProcessCallsPerLook == 0;
    case ModuleCall::Kind::Dispatch:
        return call.code != WL_REQ_SET_SAMPLE_RATE && call.code != WL_REQ_SET_BLOCK_SIZE &&
               call.code != WL_REQ_DESCRIBE_PIN;
    default:
        return true;
    }
}
uint32_t lastOwner = 0; // of the last call

// After each call, host code: the faults it made, and after a close request
// what the instance left.
void afterCall(const ModuleCall &call, uint32_t owner) {
    lastOwner = owner;
    for (const auto &fault : HeapCheck::takeFaults(looksAfter(call)))
        notice(describe(fault, owner));
    if (call.kind != ModuleCall::Kind::Dispatch || call.code != WL_REQ_CLOSE)
        return;
    const HeapCheck::Left left = HeapCheck::leftBy(owner);
    if (left.blocks == 0)
        return;
    if (firstLeaker == 0) {
        firstLeaker = owner;
        firstLeft = left;
        return;
    }
    notice("leak: instance " + std::to_string(owner) + " left " + std::to_string(left.blocks) +
           (left.blocks == 1 ? " block" : " blocks") + " (" + bytes(left.bytes) +
           ") allocated after its close request, made in " + callName(left.madeIn) +
           ", as did instance " + std::to_string(firstLeaker) + " (" +
           std::to_string(firstLeft.blocks) + (firstLeft.blocks == 1 ? " block" : " blocks") + ")");
}

void watchCall(const ModuleCall &call, void (*body)(void *), void *context) {
    const uint32_t code = callCode(call);
    const uint32_t owner = call.instance->serial();
    crash::enterCall(code, owner, call.offset, call.count);
    HeapCheck::enter(owner, code);
    body(context);
    HeapCheck::leave();
    crash::leaveCall();
    // What follows is the host's, also inside a checked process call.
    wl::realtime::RealtimeCheck::HostCode host;
    afterCall(call, owner);
}

wl::standin::Exports real;

int32_t HOST_CALL watchedProperties(int32_t index, ModuleProperties *props) {
    int32_t result = 0;
    ModuleWatch::asLibrary(kCallProperties,
                           [&] { result = real.getModuleProperties(index, props); });
    return result;
}

} // namespace

uint32_t callCode(const ModuleCall &call) {
    switch (call.kind) {
    case ModuleCall::Kind::Make:
        return kCallMake;
    case ModuleCall::Kind::Event:
        return kCallEvent;
    case ModuleCall::Kind::Process:
        return kCallProcess;
    case ModuleCall::Kind::Dispatch:
        break;
    }
    return call.code >= 0 && call.code < 16 ? kCallRequest + static_cast<uint32_t>(call.code)
                                            : kCallOtherRequest;
}

const char *callName(uint32_t code) {
    static const char *const requests[16] = {
        "the open request",
        "the close request",
        "request 2 (sample rate)",
        "request 3 (block size)",
        "request 4",
        "request 5",
        "request 6 (describe a pin)",
        "request 7",
        "request 8",
        "request 9",
        "request 10",
        "request 11",
        "request 12",
        "request 13",
        "request 14",
        "request 15",
    };
    switch (code) {
    case kCallLoad:
        return "loading the library";
    case kCallProperties:
        return "getModuleProperties";
    case kCallMake:
        return "makeModule";
    case kCallEvent:
        return "an event";
    case kCallProcess:
        return "a process call";
    case kCallOtherRequest:
        return "a request the contract does not know";
    default:
        return code >= kCallRequest && code < kCallRequest + 16 ? requests[code - kCallRequest]
                                                                : "a call";
    }
}

void ModuleWatch::install() {
    HeapCheck::start();
    wl::standin::Instance::setCallScope(&watchCall);
}

void ModuleWatch::enterLibrary(uint32_t code) {
    crash::enterCall(code, 0, 0, 0);
    // The loader frees what it allocated before it began.
    HeapCheck::enter(0, code, code != kCallLoad);
}

void ModuleWatch::leaveLibrary() {
    HeapCheck::leave();
    crash::leaveCall();
    wl::realtime::RealtimeCheck::HostCode host;
    for (const auto &fault : HeapCheck::takeFaults())
        notice(describe(fault, 0));
}

void ModuleWatch::lookOnceMore() {
    for (const auto &fault : HeapCheck::takeFaults())
        notice(describe(fault, lastOwner));
}

std::string ModuleWatch::takeFailure() {
    std::string failure;
    failure.swap(pending);
    return failure;
}

wl::standin::Exports ModuleWatch::watched(const wl::standin::Exports &exports) {
    real = exports;
    wl::standin::Exports w = exports;
    w.getModuleProperties = &watchedProperties;
    return w;
}

} // namespace wl::host::validate
