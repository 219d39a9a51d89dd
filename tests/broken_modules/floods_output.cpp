// Writes to standard output and error without end once it processes at high
// rates: a host that keeps all of a child's output runs out of memory.
#include <unistd.h>

#include "tests/broken_modules/broken_module.h"

namespace {

class FloodsOutput : public wl::test::BrokenModuleBase {
  public:
    using BrokenModuleBase::BrokenModuleBase;

  protected:
    void run(int32_t offset, int32_t count) override {
        static const char line[] = "flood flood flood flood flood flood flood flood flood flood\n";
        while (rate > 100000.0f) {
            if (write(1, line, sizeof line - 1) < 0 || write(2, line, sizeof line - 1) < 0)
                break;
        }
        BrokenModuleBase::run(offset, count);
    }
};

} // namespace

WLTEST_BROKEN_EXPORTS(FloodsOutput, "Floods Output")
