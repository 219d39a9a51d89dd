// Texts in the host's 8-bit code page, not UTF-8: names and choices with
// Latin-1 letters, which JSON output must carry as valid UTF-8.
#include "tests/broken_modules/broken_module.h"

namespace {

class Latin1Texts : public wl::test::BrokenModuleBase {
  public:
    using BrokenModuleBase::BrokenModuleBase;

    bool describePin(int32_t index, PinDescriptor *d) override {
        if (index == 0) {
            *d = PinDescriptor{&in, WL_DIR_INPUT, WL_TYPE_STREAM, "Caf\xe9", "1.0", nullptr, 0, 0};
            return true;
        }
        if (index == 1) {
            *d = PinDescriptor{&choice,
                               WL_DIR_INPUT,
                               WL_TYPE_LIST,
                               "Cr\xe8me",
                               "0",
                               "Br\xfbl\xe9"
                               "e=0,\x80uro=1",
                               0,
                               0};
            return true;
        }
        return BrokenModuleBase::describePin(index, d);
    }
};

} // namespace

WLTEST_BROKEN_EXPORTS(Latin1Texts, "Caf\xe9 Cr\xe8me")
