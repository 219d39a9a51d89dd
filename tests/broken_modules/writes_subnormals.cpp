// Scales its input into the subnormal range, where a decay that is never
// flushed to zero ends up: every input of magnitude below 8 but not zero
// gives a subnormal output.
#include <cfloat>

#include "tests/broken_modules/broken_module.h"

namespace {

class WritesSubnormals : public wltest::BrokenModuleBase {
  public:
    using BrokenModuleBase::BrokenModuleBase;

  protected:
    void run(int32_t offset, int32_t count) override {
        for (int32_t i = offset; i < offset + count; ++i)
            out[i] = in[i] * (FLT_MIN / 8.0f);
    }
};

} // namespace

WLTEST_BROKEN_EXPORTS(WritesSubnormals, "Writes Subnormals")
