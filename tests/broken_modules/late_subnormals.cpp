// A slow smoothing filter never flushed to zero: in silence its output decays
// into the subnormal range, but only some eighteen thousand samples after
// loud input stops.
#include "tests/broken_modules/plain_module.h"

namespace {

class LateSubnormals : public wl::plain::Module {
  public:
    using Module::Module;

  protected:
    void process(int32_t offset, int32_t count) override {
        for (int32_t i = offset; i < offset + count; ++i) {
            state = 0.995f * state + 0.005f * in[i];
            out[i] = state;
        }
    }

  private:
    float state = 0.0f;
};

} // namespace

WLPLAIN_EXPORTS(LateSubnormals, "Late Subnormals")
