// Its loop runs once before it tests its count (do ... while): a process call
// that asks for no sample still writes the one at its offset, past the
// host's buffer when the offset is the block's end.
#include "tests/broken_modules/plain_module.h"

namespace {

class WritesOnEmptyCall : public wl::plain::Module {
  public:
    using Module::Module;

  protected:
    void process(int32_t offset, int32_t count) override {
        int32_t i = offset;
        do {
            out[i] = in[i];
            ++i;
        } while (i < offset + count);
    }
};

} // namespace

WLPLAIN_EXPORTS(WritesOnEmptyCall, "Writes On Empty Call")
