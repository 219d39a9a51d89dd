// Nothing broken: Output is In, sample for sample. The checks must pass it.
#include "tests/broken_modules/broken_module.h"

namespace {

class PassThrough : public wl::test::BrokenModuleBase {
  public:
    using BrokenModuleBase::BrokenModuleBase;
};

} // namespace

WLTEST_BROKEN_EXPORTS(PassThrough, "Pass Through")
