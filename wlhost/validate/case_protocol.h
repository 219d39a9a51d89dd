// How the parent and the child of a case speak. The parent's request is the
// child's command line; the child's result comes back as lines on a pipe of
// its own (never its standard output, which the library under test shares),
// each line carrying a secret that the parent handed the child on its
// standard input and the child's process id. Whatever the library writes,
// wherever it writes it, cannot pass for the child's word, and a copy of the
// child made by fork cannot speak for it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "wlhost/number_options.h"

namespace wl::host::validate {

// What the parent asks of the child that runs one case.
struct CaseRequest {
    std::string library;
    std::string name;
    uint32_t caseNumber = 0; // the case's own random draws
    // the parent's time-out, which the child keeps within
    double timeout = kCaseTimeoutOption.defaultValue;
    std::string textTag; // starts every text the case gives a pin: unique to the run
    std::string rates, blocks;
    double seconds = -1; // audio per processing case; < 0: the usual
    bool shrink = false; // shrink a failure before reporting it
    std::string shrunk;  // replay this cut of the plan instead
    std::string report;  // the report pipe, named by the option below

    bool operator==(const CaseRequest &o) const;
};

// The hidden command that runs one case in the child: "wlhost validate-case".
inline constexpr char kCaseCommand[] = "validate-case";

// The option that names the report pipe (subprocess::Options::reportOption).
inline constexpr char kReportOption[] = "--report";

// The child's arguments after "wlhost validate-case", and back. False with
// the reason when they do not make a request.
std::vector<std::string> caseArguments(const CaseRequest &request);
bool readCaseArguments(const std::vector<std::string> &arguments, CaseRequest &request,
                       std::string &why);

// What the child found.
struct CaseResult {
    enum class Verdict {
        None,    // it ended before it said (a crash, or the library ended it)
        Passed,  //
        Failed,  // text: why
        Refused, // not a case to run: a file that is no module library, a replay
                 // that does not fit; text: the error line, status: the exit
                 // status the validator ends with
    };
    bool loaded = false; // the library loaded and the case began
    Verdict verdict = Verdict::None;
    std::string text;
    int status = 0;
    std::string firstFailure; // when the failure was shrunk: as first found
    std::string shrunkCut;    // and the cut that shows it smallest
    std::string fault;        // what a crash hit, said just before it
    std::vector<std::pair<std::string, double>> figures; // measured along the way

    bool operator==(const CaseResult &o) const;
};

// The processes a case left running, in words: "left 2 processes running
// <when> (now ended): a (pid 1), b (pid 2)".
std::string leftRunning(const std::vector<std::string> &names, const std::string &when);

// A secret for one child, from the system's random source.
std::string makeSecret();

// How every line of one child's report starts: only that child can write it.
std::string reportPrefix(const std::string &secret, long processId);
// One line of the report: a kind ("loaded", "fault", ...) and its text.
std::string reportLine(const std::string &prefix, const std::string &kind,
                       const std::string &text = std::string());
// The lines of a whole result, in the order the child writes them: "loaded"
// first, the verdict last.
std::string reportLines(const std::string &prefix, const CaseResult &result);
inline constexpr char kLoadedKind[] = "loaded";
inline constexpr char kFaultKind[] = "fault";

// The result in a report, from the lines of that secret and process id only.
CaseResult readReport(const std::string &report, const std::string &secret, long processId);

} // namespace wl::host::validate
