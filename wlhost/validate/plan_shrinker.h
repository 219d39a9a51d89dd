// Shrinking a failing processing case: shorter runs, fewer input changes,
// fewer slices, as long as it still fails the same way, so that the replay
// shows the smallest run that has the fault rather than the random one that
// found it.
#pragma once

#include <functional>
#include <string>

#include "wlhost/validate/process_plan.h"

namespace wl::host::validate {

struct ShrinkLimits {
    int attempts = 400;
    double seconds = 20;
};

// `attempt` runs a cut of the plan and gives its failure text, or "" when it
// passed. Starting from `cut`, which fails with `failure`, leaves in `cut`
// and `failure` the smallest cut found that fails the same way (the same
// text but for its numbers) within the limits.
void shrinkPlan(const ProcessPlan &plan, PlanCut &cut, std::string &failure,
                const std::function<std::string(const PlanCut &)> &attempt,
                const ShrinkLimits &limits);

} // namespace wl::host::validate
