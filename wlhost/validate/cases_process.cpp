// Processing at one rate and block size: a random plan, run in whole blocks
// and again in random slices, must give the same output; a failure is shrunk
// to the smallest cut of the plan that still shows it.
#include "userinput/numbers.h"
#include "wlhost/validate/cases.h"
#include "wlhost/validate/plan_shrinker.h"
#include "wlhost/validate/process_plan.h"

namespace wl::host::validate {

namespace {

void runBothWays(const Exports &e, const PinLayout &l, const ProcessPlan &plan) {
    const auto whole = runPlan(e, l, plan, false);
    const auto sliced = runPlan(e, l, plan, true);
    for (int32_t pin : l.outputs) {
        const auto &a = whole.at(pin), &b = sliced.at(pin);
        for (size_t i = 0; i < a.size(); ++i)
            if (!sameBits(a[i], b[i]))
                fail(pinName(l, pin) + ": frame " + std::to_string(i) + " is " +
                     input::formatSample(a[i]) + " with whole blocks but " +
                     input::formatSample(b[i]) + " with the same blocks cut into slices");
    }
}

// Runs a plan both ways, and shrinks a failure.
void runProcessPlan(CaseContext &c, const PinLayout &l, const ProcessPlan &plan) {
    PlanCut cut = wholePlan(plan);
    std::string why;
    if (!c.process.replayCut.empty() && !readCut(c.process.replayCut, plan, cut, why))
        throw BadReplay{"--shrunk \"" + c.process.replayCut + "\": " + why};
    if (c.began)
        c.began();
    const auto attempt = [&](const PlanCut &k) -> std::string {
        try {
            runBothWays(c.exports, l, applyCut(plan, k));
        } catch (const CaseFailure &f) {
            return f.text;
        }
        return std::string();
    };
    std::string failure = attempt(cut);
    if (failure.empty())
        return;
    if (c.process.shrink) {
        const std::string first = failure;
        ShrinkLimits limits;
        limits.seconds = c.process.shrinkSeconds;
        shrinkPlan(plan, cut, failure, attempt, limits);
        // Said only when something shrank.
        if (cutText(cut) != cutText(wholePlan(plan))) {
            c.firstFailure = first;
            c.shrunkCut = cutText(cut);
        }
    }
    fail(failure);
}

// The module's pins, from an instance that is made, opened and closed; its
// texts the run's own, never the module's defaults.
PinLayout probeLayout(CaseContext &c, float rate, int32_t block) {
    auto probe = makeInstance(c.exports, rate, block);
    PinLayout l = layoutOf(probe->pins());
    prepareInputs(*probe, l, randomText(c.random, c.textTag));
    probe->open();
    return l;
}

} // namespace

void processCase(CaseContext &c, float rate, int32_t block) {
    const PinLayout l = probeLayout(c, rate, block);
    runProcessPlan(c, l, planProcess(l, rate, block, c.process.seconds, c.random, c.textTag));
}

void longLowRateCase(CaseContext &c) {
    const PinLayout l = probeLayout(c, 1000.0f, 64);
    runProcessPlan(c, l, planLongLowRate(l, c.random, c.textTag));
}

} // namespace wl::host::validate
