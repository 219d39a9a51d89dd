// Averages each input sample with the next one, reading one sample past the
// end of the host's buffer at the end of every block.
#include "tests/broken_modules/plain_module.h"

namespace {

class ReadsPastEnd : public wl::plain::Module {
  public:
    using Module::Module;

  protected:
    void process(int32_t offset, int32_t count) override {
        for (int32_t i = offset; i < offset + count; ++i)
            out[i] = 0.5f * (in[i] + in[i + 1]);
    }
};

} // namespace

WLPLAIN_EXPORTS(ReadsPastEnd, "Reads Past End")
