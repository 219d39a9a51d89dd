// Takes the addresses of its buffers once, at open, and uses them ever after,
// although the host may give new ones before any call.
#include "tests/broken_modules/plain_module.h"

namespace {

class CachesBuffers : public wl::plain::Module {
  public:
    using Module::Module;

  protected:
    void open() override {
        input = in;
        output = out;
        Module::open();
    }
    void process(int32_t offset, int32_t count) override {
        for (int32_t i = offset; i < offset + count; ++i)
            output[i] = input[i];
    }

  private:
    float *input = nullptr;
    float *output = nullptr;
};

} // namespace

WLPLAIN_EXPORTS(CachesBuffers, "Caches Buffers")
