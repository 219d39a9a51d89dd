// Asks the host for the sample clock as soon as it is made, without looking
// whether the host gave a callback at all.
#include "tests/broken_modules/plain_module.h"

namespace {

class CallsNullCallback : public wl::plain::Module {
  public:
    CallsNullCallback(HostCallback hostCallback, intptr_t hostValue)
        : Module(hostCallback, hostValue) {
        startClock = hostCallback(&record, WL_HOST_SAMPLE_CLOCK, 0, 0, nullptr, 0.0f);
    }

  private:
    intptr_t startClock;
};

} // namespace

WLPLAIN_EXPORTS(CallsNullCallback, "Calls Null Callback")
