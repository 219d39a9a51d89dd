// The parent side of a case: runs it in a child process with a time-out and
// tells what happened, whatever the child did (crashed, hung, flooded its
// output, ended itself).
#pragma once

#include <cstdint>
#include <string>

namespace wlhost::validate {

// The child's last line starts with this.
inline constexpr char kCaseResultPrefix[] = "wlhost-case-result: ";

struct CaseOutcome {
    enum class Status { Passed, Failed, Crashed, TimedOut, BadInput };
    std::string name;
    uint32_t caseNumber = 0;
    Status status = Status::Passed;
    std::string detail; // why it did not pass; for BadInput the child's own words
    int exitCode = 0;   // for BadInput: the status the validator ends with
    double seconds = 0;
};

const char *statusName(CaseOutcome::Status status);

struct CaseRequest {
    std::string self; // this program, started again as the child
    std::string library;
    std::string name;
    uint32_t caseNumber;
    double timeout;
    std::string textTag;
};

CaseOutcome runCaseInChild(const CaseRequest &request);

} // namespace wlhost::validate
