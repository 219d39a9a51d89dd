// A processing case's plan: how long it runs, what every input carries from
// the start, when inputs change, and where the sliced run cuts its blocks;
// one run of a plan on a fresh instance; and the cut-down copies of a plan
// that shrinking a failure tries.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "wlhost/validate/case_support.h"

namespace wl::host::validate {

struct ProcessPlan {
    float rate = 0;
    int32_t block = 0;
    long long frames = 0;             // a whole number of blocks
    std::map<int32_t, float> streams; // every stream input's value at the start
    std::string text;                 // every text input's value at the start
    std::vector<Change> changes;      // sorted by frame
    std::vector<long long> sliceCuts; // frames where the sliced run cuts, sorted
};

// `seconds` < 0: a quarter of a second, but few enough process calls that
// block size 1 stays quick under sanitizers and emulators.
ProcessPlan planProcess(const PinLayout &l, float rate, int32_t block, double seconds, Random &r,
                        const std::string &textTag);

// A long plan at 1 kHz in blocks of 64: every stream input loud (hundreds,
// either sign) and changing each second for five seconds, then silent (0)
// for the rest of half a minute, with a few list and text changes.
ProcessPlan planLongLowRate(const PinLayout &l, Random &r, const std::string &textTag);

// Runs the plan on a fresh instance and returns every output sample. Blocks
// are cut wherever an input changes and, in the sliced run, at the plan's
// slice cuts too; every process call is checked (processSlice).
std::map<int32_t, std::vector<float>> runPlan(const Exports &e, const PinLayout &l,
                                              const ProcessPlan &p, bool sliced);

// What is left of a plan: its first `frames`, and the changes and slice cuts
// of those indexes. Written as text for a replay line, such as
// "frames=666;changes=3,5;slices=" (an empty list keeps none).
struct PlanCut {
    long long frames = 0;
    std::vector<size_t> changes;
    std::vector<size_t> slices;
};
PlanCut wholePlan(const ProcessPlan &p);
ProcessPlan applyCut(const ProcessPlan &p, const PlanCut &cut);
std::string cutText(const PlanCut &cut);
// False with the reason when the text is not a cut of this plan.
bool readCut(const std::string &text, const ProcessPlan &p, PlanCut &cut, std::string &why);

} // namespace wl::host::validate
