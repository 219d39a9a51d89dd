// Allocates a table at open and never frees it: every instance leaks it.
#include "tests/broken_modules/plain_module.h"

namespace {

class LeaksPerInstance : public wl::plain::Module {
  public:
    using Module::Module;

  protected:
    void open() override {
        table = new float[64]();
        Module::open();
    }

  private:
    float *table = nullptr;
};

} // namespace

WLPLAIN_EXPORTS(LeaksPerInstance, "Leaks Per Instance")
