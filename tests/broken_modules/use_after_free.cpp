// Makes its state block in makeModule and makes it anew at open, but its
// process routine keeps the first one's address and writes into freed memory.
#include <cstring>

#include "tests/broken_modules/plain_module.h"

namespace {

class UseAfterFree : public wl::plain::Module {
  public:
    UseAfterFree(HostCallback hostCallback, intptr_t hostValue) : Module(hostCallback, hostValue) {
        state = new float[4]();
        history = state;
    }
    ~UseAfterFree() override { delete[] state; }

  protected:
    void open() override {
        delete[] state;
        state = new float[4]();
        Module::open();
    }
    void process(int32_t offset, int32_t count) override {
        Module::process(offset, count);
        history[0] = out[offset + count - 1];
    }

  private:
    float *state;
    float *history;
};

} // namespace

WLPLAIN_EXPORTS(UseAfterFree, "Use After Free")
