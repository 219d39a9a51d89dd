// Correct until the host sets "Choice" to "Crash" (1); from then on the last
// sample of every process call stays unwritten. A random plan shows it after
// some input change, somewhere in a long run: the case to shrink.
#include "tests/broken_modules/broken_module.h"

namespace {

class FailsAfterChoice : public wl::test::BrokenModuleBase {
  public:
    using BrokenModuleBase::BrokenModuleBase;
    void onPinStatusChange(wl::Pin &pin) override {
        if (pin.index == 1 && choice != 0)
            broken = true;
    }

  protected:
    void run(int32_t offset, int32_t count) override {
        for (int32_t i = offset; i < offset + count - (broken ? 1 : 0); ++i)
            out[i] = in[i];
    }

  private:
    bool broken = false;
};

} // namespace

WLTEST_BROKEN_EXPORTS(FailsAfterChoice, "Fails After Choice")
