// Keeps its pin names in strings of its own, made per instance: they are
// freed with the instance, though the host may read them for as long as the
// library is loaded.
#include <string>

#include "tests/broken_modules/plain_module.h"

namespace {

class InstanceTexts : public wl::plain::Module {
  public:
    using Module::Module;

  protected:
    bool describe(int32_t index, PinDescriptor *d) override {
        if (!Module::describe(index, d))
            return false;
        d->name = names[static_cast<size_t>(index)].c_str();
        return true;
    }

  private:
    const std::string names[kPins] = {std::string("Input signal"),
                                      std::string("Choice of behaviour"),
                                      std::string("Output signal")};
};

} // namespace

WLPLAIN_EXPORTS(InstanceTexts, "Instance Texts")
