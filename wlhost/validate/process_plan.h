// A processing case's plan: how long it runs, what its stream inputs carry
// sample by sample, and when its list and text inputs change; and one run of
// a plan on a fresh instance.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "wlhost/validate/case_support.h"

namespace wlhost::validate {

struct ProcessPlan {
    float rate;
    int32_t block;
    long long frames;
    std::map<int32_t, std::vector<float>> streams; // per frame
    std::vector<Change> changes;                   // sorted by frame
    std::string text;                              // every text pin's value at the start
};

ProcessPlan planProcess(const PinLayout &l, float rate, int32_t block, Random &r,
                        const std::string &textTag);

// Runs the plan on a fresh instance and returns every output sample. Blocks
// are cut wherever an input changes and, when `slicer` is given, at random
// places as well; every process call is checked (processSlice).
std::map<int32_t, std::vector<float>> runPlan(const Exports &e, const PinLayout &l,
                                              const ProcessPlan &p, Random *slicer);

} // namespace wlhost::validate
