// What validate tells the user: a line per case as it ends, then the failures
// with the command line that replays each, and a summary; or the same as
// JSON, an object per line; and, on request, a JUnit XML file for CI.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wlhost/validate/case_runner.h"

namespace wlhost::validate {

class ValidateReport {
  public:
    // `replayOptions`: the options a replay needs besides seed and case
    // (" --rates 48000", say); `notes`: what this platform does not check.
    ValidateReport(std::string library, uint32_t seed, std::string replayOptions,
                   std::vector<std::string> notes, bool json);

    void begin();
    void caseEnded(const CaseOutcome &outcome);
    // Prints the summary; true when every case passed.
    bool end();

    // The command line that runs this case again with the same draws.
    std::string replayLine(const CaseOutcome &outcome) const;
    // The whole run as JUnit XML.
    std::string junit() const;

  private:
    std::string library_;
    uint32_t seed_;
    std::string replayOptions_;
    std::vector<std::string> notes_;
    bool json_;
    std::vector<CaseOutcome> outcomes_;
};

// Quoted for a POSIX shell where needed.
std::string shellQuoted(const std::string &s);

} // namespace wlhost::validate
