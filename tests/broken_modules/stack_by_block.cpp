// Makes a scratch copy of its input on the stack, as long as the slice.
#include <alloca.h>

#include "tests/broken_modules/plain_module.h"

namespace {

class StackByBlock : public wl::plain::Module {
  public:
    using Module::Module;

  protected:
    void process(int32_t offset, int32_t count) override {
        auto *scratch =
            static_cast<volatile float *>(alloca(sizeof(float) * static_cast<size_t>(count)));
        for (int32_t i = 0; i < count; ++i)
            scratch[i] = in[offset + i];
        for (int32_t i = 0; i < count; ++i)
            out[offset + i] = scratch[i];
    }
};

} // namespace

WLPLAIN_EXPORTS(StackByBlock, "Stack By Block")
