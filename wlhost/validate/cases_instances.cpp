// Many instances of the module, one after another and side by side.
#include "wlhost/validate/cases.h"

namespace wlhost::validate {

void instancesInARowCase(CaseContext &c) {
    Random &r = c.random;
    for (int n = 0; n < 150; ++n) {
        const int32_t block = r.between(1, 300);
        auto instance = makeInstance(c.exports, 44100.0f, block);
        const PinLayout l = layoutOf(instance->pins());
        openForRun(*instance, l, randomText(r, c.textTag));
        randomPinChange(*instance, l, r, c.textTag);
        processChecked(*instance, l, r, "of instance " + std::to_string(n) + " made in a row");
        if (instance->close() != 1)
            fail("the close request of instance " + std::to_string(n) + " does not return 1");
    }
}

void instancesSideBySideCase(CaseContext &c) {
    Random &r = c.random;
    std::vector<std::unique_ptr<Instance>> instances;
    std::vector<PinLayout> layouts;
    for (int n = 0; n < 24; ++n) {
        instances.push_back(makeInstance(c.exports, 48000.0f, r.between(16, 512)));
        layouts.push_back(layoutOf(instances.back()->pins()));
        openForRun(*instances.back(), layouts.back(), randomText(r, c.textTag));
    }
    for (int round = 0; round < 12; ++round) {
        for (size_t n = 0; n < instances.size(); ++n) {
            if (r.chance(0.3))
                randomPinChange(*instances[n], layouts[n], r, c.textTag);
            processChecked(*instances[n], layouts[n], r,
                           "of instance " + std::to_string(n) + " of " +
                               std::to_string(instances.size()) + " side by side");
        }
    }
    // Closed in random order; the others must go on working meanwhile.
    while (!instances.empty()) {
        const auto n =
            static_cast<size_t>(r.between(0, static_cast<int32_t>(instances.size()) - 1));
        if (instances[n]->close() != 1)
            fail("a close request does not return 1");
        instances.erase(instances.begin() + static_cast<long>(n));
        layouts.erase(layouts.begin() + static_cast<long>(n));
        for (size_t k = 0; k < instances.size(); ++k)
            processChecked(*instances[k], layouts[k], r, "after another instance closed");
    }
}

} // namespace wlhost::validate
