// Smooths its input with a 50 Hz one-pole filter whose coefficient it works
// out at open and never again, whatever sample rate the host sets later.
#include <cmath>

#include "tests/broken_modules/plain_module.h"

namespace {

class CachesRate : public wl::plain::Module {
  public:
    using Module::Module;

  protected:
    void open() override {
        coefficient = 1.0f - std::exp(-2.0f * 3.14159265f * 50.0f / rate);
        Module::open();
    }
    void process(int32_t offset, int32_t count) override {
        for (int32_t i = offset; i < offset + count; ++i) {
            state += coefficient * (in[i] - state);
            if (std::fabs(state) < 1e-30f)
                state = 0.0f;
            out[i] = state;
        }
    }

  private:
    float coefficient = 0.0f;
    float state = 0.0f;
};

} // namespace

WLPLAIN_EXPORTS(CachesRate, "Caches Rate")
