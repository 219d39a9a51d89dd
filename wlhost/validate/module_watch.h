// What the validator watches in every call into the module, beside the
// real-time checks: the heap faults of its own blocks (realtime/heap_check.h),
// the blocks an instance leaves allocated once it is gone, and which call is
// running, for a crash report (crash_report.h).
#pragma once

#include <cstdint>
#include <string>

#include "standin/standin_host.h"

namespace wl::host::validate {

// Numbers that name a call into the module.
enum CallCode : uint32_t {
    kCallLoad = 1,
    kCallProperties,
    kCallMake,
    kCallEvent,
    kCallProcess,
    kCallOtherRequest,
    kCallRequest = 16, // + the dispatcher request, for requests 0 to 15
};
uint32_t callCode(const wl::standin::ModuleCall &call);
// "makeModule", "the open request", "a process call", ...: static text.
const char *callName(uint32_t code);

class ModuleWatch {
  public:
    // Watches every call of every instance from now on and starts the heap
    // check: before the library is loaded.
    static void install();
    // Runs `body` as a call into the library that no instance makes
    // (loading it, getModuleProperties).
    template <class F> static void asLibrary(uint32_t code, F &&body) {
        enterLibrary(code);
        body();
        leaveLibrary();
    }
    // The first fault found and not yet reported, in words; "" when none.
    static std::string takeFailure();
    // Looks at every freed block held back (after a process call it is done
    // only now and then): at the end of a case.
    static void lookOnceMore();
    // The library's exports, with getModuleProperties watched as well.
    static wl::standin::Exports watched(const wl::standin::Exports &exports);

  private:
    static void enterLibrary(uint32_t code);
    static void leaveLibrary();
};

} // namespace wl::host::validate
