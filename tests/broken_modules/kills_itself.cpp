// Kills its whole process group at the first process call at high rates: a
// host that shares its group with the module goes down with it.
#include <csignal>

#include "tests/broken_modules/broken_module.h"

namespace {

class KillsItself : public wl::test::BrokenModuleBase {
  public:
    using BrokenModuleBase::BrokenModuleBase;

  protected:
    void run(int32_t offset, int32_t count) override {
        if (rate > 100000.0f)
            kill(0, SIGKILL);
        BrokenModuleBase::run(offset, count);
    }
};

} // namespace

WLTEST_BROKEN_EXPORTS(KillsItself, "Kills Itself")
