// `wlhost validate`: checks a module library case by case, each case in a
// child process of its own (`wlhost validate-case`), so that a crash or a
// hang is a failed case rather than a failed validator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wlhost/number_options.h"
#include "wlhost/validate/case_protocol.h"

namespace wl::host {

// What the user asks of a run.
struct ValidateOptions {
    std::string library;
    bool seedGiven = false;
    uint32_t seed = 0;                                // the random draws of the whole run
    std::vector<std::string> cases;                   // glob patterns; none: every case
    double timeout = kCaseTimeoutOption.defaultValue; // seconds per case
    bool json = false;
    bool onlyFailed = false; // list only the cases that did not pass
    bool list = false;       // only name the cases
    // the selection this many times, fresh draws each
    uint32_t repeat = static_cast<uint32_t>(kRepeatOption.defaultValue);
    std::string rates, blocks; // comma lists replacing the default sweep, as typed
    double seconds = -1;       // audio per processing case; < 0: the usual
    bool junitGiven = false;
    std::string junit;  // a JUnit XML report to write
    std::string shrunk; // replays this cut of a processing case's plan
};
int validateCommand(const ValidateOptions &options);

// The child that runs one case for validate (`wlhost validate-case`).
int validateCaseCommand(const validate::CaseRequest &request);

} // namespace wl::host
