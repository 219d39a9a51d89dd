// Writes its output on every sample but never says so at open.
#include "tests/broken_modules/plain_module.h"

namespace {

class NoAnnounce : public wl::plain::Module {
  public:
    using Module::Module;

  protected:
    void open() override {
        record.process = &Module::processEntry;
        host(WL_HOST_PROCESS_CHANGED);
    }
};

} // namespace

WLPLAIN_EXPORTS(NoAnnounce, "No Announce")
