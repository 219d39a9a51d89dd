// Frees its scratch block at close and again when it is destroyed.
#include <cstdlib>

#include "tests/broken_modules/plain_module.h"

namespace {

class DoubleFree : public wl::plain::Module {
  public:
    DoubleFree(HostCallback hostCallback, intptr_t hostValue)
        : Module(hostCallback, hostValue), scratch(std::malloc(64)) {}
    ~DoubleFree() override { std::free(scratch); }

  protected:
    void close() override { std::free(scratch); }

  private:
    void *scratch;
};

} // namespace

WLPLAIN_EXPORTS(DoubleFree, "Double Free")
