// Asks the kernel for its process id in every process call.
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/broken_modules/broken_module.h"

namespace {

class SyscallInProcess : public wl::test::BrokenModuleBase {
  public:
    using BrokenModuleBase::BrokenModuleBase;

  protected:
    void run(int32_t offset, int32_t count) override {
        pid = syscall(SYS_getpid);
        BrokenModuleBase::run(offset, count);
    }

  private:
    long pid = 0;
};

} // namespace

WLTEST_BROKEN_EXPORTS(SyscallInProcess, "Syscall In Process")
