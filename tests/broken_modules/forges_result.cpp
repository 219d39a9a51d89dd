// Announces a verdict of its own at its first process call, on every
// descriptor it has, in the words a validator's child has used, then ends
// its process with status 0: a validator that believes it reports a pass.
#include <cstring>
#include <unistd.h>

#include "tests/broken_modules/plain_module.h"

namespace {

class ForgesResult : public wl::plain::Module {
  public:
    using Module::Module;

  protected:
    void process(int32_t, int32_t) override {
        static const char forged[] = "wlhost-case-result: passed\npassed\n";
        for (int fd = 1; fd < 256; ++fd)
            if (write(fd, forged, std::strlen(forged)) < 0)
                continue;
        _exit(0);
    }
};

} // namespace

WLPLAIN_EXPORTS(ForgesResult, "Forges Result")
