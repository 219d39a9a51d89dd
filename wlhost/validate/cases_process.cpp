// Processing at one rate and block size: a random plan, run in whole blocks
// and again in random slices, must give the same output.
#include "wlhost/numbers.h"
#include "wlhost/validate/cases.h"
#include "wlhost/validate/process_plan.h"

namespace wlhost::validate {

void processCase(CaseContext &c, float rate, int32_t block) {
    PinLayout l;
    {
        auto probe = makeInstance(c.exports, rate, block);
        l = layoutOf(probe->pins());
        probe->open();
    }
    const ProcessPlan plan = planProcess(l, rate, block, c.random, c.textTag);
    Random slicer(c.random.bits());
    const auto whole = runPlan(c.exports, l, plan, nullptr);
    const auto sliced = runPlan(c.exports, l, plan, &slicer);
    for (int32_t pin : l.outputs) {
        const auto &a = whole.at(pin), &b = sliced.at(pin);
        for (size_t i = 0; i < a.size(); ++i)
            if (!sameBits(a[i], b[i]))
                fail(pinName(l, pin) + ": frame " + std::to_string(i) + " is " +
                     formatSample(a[i]) + " with whole blocks but " + formatSample(b[i]) +
                     " with the same blocks cut into slices");
    }
}

} // namespace wlhost::validate
