// Builds its about text in a buffer on the stack and hands out its address,
// which is garbage once getModuleProperties has returned.
#include <cstdio>

#include "tests/broken_modules/plain_module.h"

namespace {

class StackTexts : public wl::plain::Module {
  public:
    using Module::Module;
};

// The compiler sees the mistake; the author silenced it.
#pragma GCC diagnostic ignored "-Wdangling-pointer"
__attribute__((noinline)) void describe(ModuleProperties *props) {
    char about[64];
    std::snprintf(about, sizeof about, "version %d.%d, broken on purpose", 1, 2);
    props->about = about;
}

} // namespace

extern "C" WLM_EXPORT int32_t HOST_CALL getModuleProperties(int32_t index,
                                                            ModuleProperties *props) {
    props->flags = WL_MODULE_FLAGS;
    if (index != 0)
        return 0;
    props->name = "Stack Texts";
    props->id = "WLPLAIN Stack Texts";
    describe(props);
    return 1;
}

extern "C" WLM_EXPORT InstanceRecord *HOST_CALL makeModule(int32_t index, int32_t kind,
                                                           HostCallback callback,
                                                           intptr_t hostValue) {
    if (index != 0 || kind != 1)
        return nullptr;
    auto *m = new (std::nothrow) StackTexts(callback, hostValue);
    return m != nullptr ? &m->record : nullptr;
}
