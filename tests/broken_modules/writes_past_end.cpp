// Its loop runs one sample too far: each process call also writes the sample
// right after its slice, past the host's buffer when the slice ends the block.
#include "tests/broken_modules/plain_module.h"

namespace {

class WritesPastEnd : public wl::plain::Module {
  public:
    using Module::Module;

  protected:
    void process(int32_t offset, int32_t count) override {
        for (int32_t i = offset; i <= offset + count; ++i)
            out[i] = in[i < offset + count ? i : offset + count - 1];
    }
};

} // namespace

WLPLAIN_EXPORTS(WritesPastEnd, "Writes Past End")
