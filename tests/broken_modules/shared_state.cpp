// A smoothing filter whose state is one variable for all instances, reset at
// each open: alone an instance is fine, side by side they mix.
#include <cmath>

#include "tests/broken_modules/plain_module.h"

namespace {

float sharedState = 0.0f;

class SharedState : public wl::plain::Module {
  public:
    using Module::Module;

  protected:
    void open() override {
        sharedState = 0.0f;
        Module::open();
    }
    void process(int32_t offset, int32_t count) override {
        for (int32_t i = offset; i < offset + count; ++i) {
            sharedState += 0.25f * (in[i] - sharedState);
            if (std::fabs(sharedState) < 1e-30f)
                sharedState = 0.0f;
            out[i] = sharedState;
        }
    }
};

} // namespace

WLPLAIN_EXPORTS(SharedState, "Shared State")
