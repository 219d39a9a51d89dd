// Allocates and frees a scratch buffer in every process call.
#include <memory>

#include "tests/broken_modules/broken_module.h"

namespace {

class AllocatesInProcess : public wl::test::BrokenModuleBase {
  public:
    using BrokenModuleBase::BrokenModuleBase;

  protected:
    void run(int32_t offset, int32_t count) override {
        // Each call makes and frees a heap buffer of count floats, then copies In through it into
        // Output.
        auto scratch = std::make_unique<float[]>(static_cast<size_t>(count));
        for (int32_t i = 0; i < count; ++i)
            scratch[static_cast<size_t>(i)] = in[offset + i];
        for (int32_t i = 0; i < count; ++i)
            out[offset + i] = scratch[static_cast<size_t>(i)];
    }
};

} // namespace

// makeModule only answers index 0 and kind 1.
WLTEST_BROKEN_EXPORTS(AllocatesInProcess, "Allocates In Process")
