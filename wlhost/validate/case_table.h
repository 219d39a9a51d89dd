// The one table of validation cases: listing, selecting and running all read
// it, so a case is added here and nowhere else.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "wlhost/validate/case_support.h"

namespace wlhost::validate {

struct CaseEntry {
    std::string name;
    std::function<void(CaseContext &)> run;
};

// Every case, in the order validate runs them.
const std::vector<CaseEntry> &caseTable();
const CaseEntry *findCase(const std::string &name);

// The case's own random draws: the same for a given seed and case name,
// whichever other cases run.
uint32_t caseNumberFor(uint32_t seed, const std::string &caseName);

} // namespace wlhost::validate
