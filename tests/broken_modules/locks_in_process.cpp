// Guards its process routine with a mutex, as if another thread shared it.
#include <mutex>

#include "tests/broken_modules/broken_module.h"

namespace {

class LocksInProcess : public wl::test::BrokenModuleBase {
  public:
    using BrokenModuleBase::BrokenModuleBase;

  protected:
    void run(int32_t offset, int32_t count) override {
        std::lock_guard<std::mutex> guard(mutex);
        BrokenModuleBase::run(offset, count);
    }

  private:
    std::mutex mutex;
};

} // namespace

WLTEST_BROKEN_EXPORTS(LocksInProcess, "Locks In Process")
