// The parent side of a case: runs it in a child process with a time-out and
// tells what happened, whatever the child did (crashed, hung, flooded its
// output, ended itself). A failure the child shrank is replayed on its own
// before its shrunk form is reported.
#pragma once

#include <cstdint>
#include <string>

namespace wlhost::validate {

// The child's last lines start with these.
inline constexpr char kCaseResultPrefix[] = "wlhost-case-result: ";
inline constexpr char kCaseShrunkPrefix[] = "wlhost-case-shrunk: ";
inline constexpr char kCaseFirstFailurePrefix[] = "wlhost-case-first-failure: ";

struct CaseOutcome {
    enum class Status { Passed, Failed, Crashed, TimedOut, BadInput };
    std::string name;
    uint32_t seed = 0;       // of the run, or of the repetition that ran the case
    uint32_t repetition = 0; // 0 unless the run repeats
    uint32_t caseNumber = 0;
    Status status = Status::Passed;
    std::string detail;       // why it did not pass; for BadInput the child's own words
    std::string firstFailure; // when shrunk: the failure as first found
    std::string shrunkCut;    // when shrunk: the cut of the plan that replays it
    int exitCode = 0;         // for BadInput: the status the validator ends with
    double seconds = 0;
};

const char *statusName(CaseOutcome::Status status);

struct CaseRequest {
    std::string self; // this program, started again as the child
    std::string library;
    std::string name;
    uint32_t seed;
    uint32_t repetition;
    double timeout;
    std::string textTag;
    std::string rates, blocks;
    double seconds;
    std::string shrunk; // a replay of this cut; otherwise failures are shrunk
};

CaseOutcome runCaseInChild(const CaseRequest &request);

} // namespace wlhost::validate
