// Starts a helper process from its first process call, the way a daemon
// starts: it forks twice and leaves the grandchild in a session of its own,
// out of its parent's process group, waiting for ever.
#include <unistd.h>

#include "tests/broken_modules/plain_module.h"

namespace {

class ForksInProcess : public wl::plain::Module {
  public:
    using Module::Module;

  protected:
    void process(int32_t offset, int32_t count) override {
        static bool started = false;
        if (!started) {
            started = true;
            if (fork() == 0) {
                setsid();
                if (fork() == 0)
                    for (;;)
                        pause();
                _exit(0);
            }
        }
        Module::process(offset, count);
    }
};

} // namespace

WLPLAIN_EXPORTS(ForksInProcess, "Forks In Process")
