// Keeps a one-sample history in the output itself: each process call first
// writes the sample right before its slice, before the host's buffer when
// the slice starts the block.
#include "tests/broken_modules/plain_module.h"

namespace {

class WritesBeforeStart : public wl::plain::Module {
  public:
    using Module::Module;

  protected:
    void process(int32_t offset, int32_t count) override {
        out[offset - 1] = last;
        for (int32_t i = offset; i < offset + count; ++i)
            out[i] = in[i];
        last = in[offset + count - 1];
    }

  private:
    float last = 0.0f;
};

} // namespace

WLPLAIN_EXPORTS(WritesBeforeStart, "Writes Before Start")
