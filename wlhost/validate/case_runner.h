// The parent side of a case: runs it in a child process with a time-out and
// tells what happened, whatever the child did (crashed, hung, flooded its
// output, ended itself, printed a result of its own). A failure the child
// shrank is replayed on its own before its shrunk form is reported.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "wlhost/validate/case_protocol.h"

namespace wl::host::validate {

struct CaseOutcome {
    enum class Status { Passed, Failed, Crashed, TimedOut, BadInput };
    std::string name;
    uint32_t seed = 0;       // of the run, or of the repetition that ran the case
    uint32_t repetition = 0; // 0 unless the run repeats
    uint32_t caseNumber = 0;
    Status status = Status::Passed;
    std::string detail;       // why it did not pass; for BadInput the child's own words
    std::string firstFailure; // when shrunk in this run: the failure as first found
    std::string shrunkCut;    // the cut of the plan that replays it (shrunk, or as given)
    int exitCode = 0;         // for BadInput: the status the validator ends with
    double seconds = 0;
    std::vector<std::pair<std::string, double>> figures;
};

const char *statusName(CaseOutcome::Status status);

// One case of a run: the child's request, and where it sits in the run.
struct CaseJob {
    std::string self; // this program, started again as the child
    uint32_t seed = 0;
    uint32_t repetition = 0;
    CaseRequest request; // its case number is drawn from the seed here
};

// Runs the case; `onStarted` is called once the child has loaded the library
// and the case itself begins (not for a file that is no module library).
CaseOutcome runCaseInChild(const CaseJob &job, const std::function<void()> &onStarted);

} // namespace wl::host::validate
