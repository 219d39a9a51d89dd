// Writes not-a-number on every sample, as a filter whose state has blown up.
#include <limits>

#include "tests/broken_modules/broken_module.h"

namespace {

class WritesNan : public wltest::BrokenModuleBase {
  public:
    using BrokenModuleBase::BrokenModuleBase;

  protected:
    void run(int32_t offset, int32_t count) override {
        for (int32_t i = offset; i < offset + count; ++i)
            out[i] = std::numeric_limits<float>::quiet_NaN();
    }
};

} // namespace

WLTEST_BROKEN_EXPORTS(WritesNan, "Writes Nan")
