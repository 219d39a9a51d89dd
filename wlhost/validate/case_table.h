// The one table of validation cases: listing, selecting and running all read
// it, so a case is added here and nowhere else.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wlhost/validate/case_support.h"

namespace wl::host::validate {

struct CaseEntry {
    std::string name;
    std::function<void(CaseContext &)> run;
};

// The rates and block sizes of the processing cases: every rate with every
// block size. Both empty: the default sweep of fifteen pairs; one empty: its
// usual value (44100 Hz, 1024 samples).
struct Sweep {
    std::vector<float> rates;
    std::vector<int32_t> blocks;
};

// Reads the comma lists of --rates and --blocks (either may be empty). False
// with the reason, naming the option and the item, when one does not fit.
bool readSweep(const std::string &rates, const std::string &blocks, Sweep &sweep, std::string &why);

// Every case, in the order validate runs them.
std::vector<CaseEntry> caseTable(const Sweep &sweep);

// The case's own random draws: the same for a given seed and case name,
// whichever other cases run.
uint32_t caseNumberFor(uint32_t seed, const std::string &caseName);
// The seed of the k-th repetition of a run (the 0th is the run's own), so
// that a replay line names the seed of the repetition that failed.
uint32_t repetitionSeed(uint32_t seed, uint32_t k);

} // namespace wl::host::validate
