// "Cleans up" at close by freeing its input buffer, which is the host's.
#include <cstdlib>

#include "tests/broken_modules/plain_module.h"

namespace {

class FreesHostBuffer : public wl::plain::Module {
  public:
    using Module::Module;

  protected:
    void close() override {
        std::free(in);
        in = nullptr;
    }
};

} // namespace

WLPLAIN_EXPORTS(FreesHostBuffer, "Frees Host Buffer")
