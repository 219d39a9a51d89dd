// `wlhost validate`: checks a module library case by case, each case in a
// child process of its own (`wlhost validate-case`), so that a crash or a
// hang is a failed case rather than a failed validator.
#pragma once

#include <cstdint>
#include <string>

namespace wlhost {

struct ValidateOptions {
    std::string library;
    bool seedGiven = false;
    uint32_t seed = 0;   // the random draws of the whole run
    std::string cases;   // which cases; empty: all
    double timeout = 60; // seconds per case
    bool json = false;
};
int validateCommand(const ValidateOptions &options);

// What the parent hands the child that runs one case.
struct CaseChildOptions {
    std::string library;
    std::string caseName;
    uint32_t caseNumber = 0; // the case's own random draws
    double timeout = 60;
    std::string textTag; // starts every text the case gives a pin: unique to the run
};
int validateCaseCommand(const CaseChildOptions &options);

} // namespace wlhost
