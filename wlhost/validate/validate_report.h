// What validate tells the user: a line per case as it ends, then the failures
// with the command line that replays each, and a summary; or the same as
// JSON, an object per line; and, on request, a JUnit XML file for CI.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wlhost/validate/case_runner.h"

namespace wl::host::validate {

class ValidateReport {
  public:
    // `replayOptions`: the options a replay needs besides seed and case
    // (" --rates 48000", say); `notes`: what this platform does not check.
    ValidateReport(std::string library, uint32_t seed, std::string replayOptions,
                   std::vector<std::string> notes, bool json);
    // Lines of cases that passed are left out.
    void onlyFailed() { onlyFailed_ = true; }

    // The header: library, seed, the replay command, the notes.
    void begin();
    // "[n/N] name" as a case starts: where the output is a terminal, in place
    // of the line the case ends with; otherwise on standard error.
    void caseStarted(size_t number, size_t total, const std::string &name);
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
    bool onlyFailed_ = false;
    bool terminal_;
    bool progressShown_ = false; // on the terminal, waiting for the case's end
    std::vector<CaseOutcome> outcomes_;
};

// Quoted for a POSIX shell where needed.
std::string shellQuoted(const std::string &s);

} // namespace wl::host::validate
