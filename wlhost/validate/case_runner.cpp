#include "wlhost/validate/case_runner.h"

#include "subprocess/subprocess.h"
#include "wlhost/exit_status.h"
#include "wlhost/numbers.h"
#include "wlhost/validate/case_table.h"

namespace wlhost::validate {

namespace {

// Enough of a child's output for its last lines and a crash report, however
// much it writes.
constexpr size_t kOutputLimit = 256 * 1024;

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The line of a crash report that says most: a sanitizer's summary, else
// the last line the child wrote.
std::string crashLine(const std::string &output) {
    std::string best, last;
    size_t start = 0;
    while (start < output.size()) {
        const size_t end = output.find('\n', start);
        const std::string line =
            trimmed(output.substr(start, end == std::string::npos ? end : end - start));
        if (!line.empty()) {
            last = line;
            if (best.empty() && (line.find("ERROR: ") != std::string::npos ||
                                 line.find("runtime error:") != std::string::npos))
                best = line;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return best.empty() ? last : best;
}

// The text after the last line that starts with `prefix`, or "".
std::string lastLineAfter(const std::string &output, const char *prefix) {
    const size_t at = output.rfind(prefix);
    if (at == std::string::npos || (at > 0 && output[at - 1] != '\n'))
        return std::string();
    const size_t from = at + std::char_traits<char>::length(prefix);
    return trimmed(output.substr(from, output.find('\n', from) - from));
}

CaseOutcome runOnce(const CaseRequest &request, bool shrink) {
    using wl::subprocess::Result;
    CaseOutcome o;
    o.name = request.name;
    o.seed = request.seed;
    o.repetition = request.repetition;
    o.caseNumber = caseNumberFor(request.seed, request.name);
    wl::subprocess::Options options;
    options.mergeStderr = true;
    options.ownProcessGroup = true;
    options.outputLimit = kOutputLimit;
    std::vector<std::string> argv{
        request.self,    "validate-case",
        request.library, request.name,
        "--number",      std::to_string(o.caseNumber),
        "--timeout",     formatSample(static_cast<float>(request.timeout)),
        "--texts",       request.textTag};
    if (!request.rates.empty())
        argv.insert(argv.end(), {"--rates", request.rates});
    if (!request.blocks.empty())
        argv.insert(argv.end(), {"--blocks", request.blocks});
    if (request.seconds >= 0)
        argv.insert(argv.end(), {"--seconds", formatSample(static_cast<float>(request.seconds))});
    if (!request.shrunk.empty())
        argv.insert(argv.end(), {"--shrunk", request.shrunk});
    else if (shrink)
        argv.push_back("--shrink");
    const double began = wl::subprocess::monotonicSeconds();
    const Result child = wl::subprocess::run(argv, request.timeout, options);
    o.seconds = wl::subprocess::monotonicSeconds() - began;
    const std::string result = lastLineAfter(child.output, kCaseResultPrefix);
    switch (child.kind) {
    case Result::Kind::NotStarted:
        o.status = CaseOutcome::Status::BadInput;
        o.exitCode = kExitUsage;
        o.detail = "wlhost: " + request.self + ": cannot start a child process: " + child.reason;
        break;
    case Result::Kind::TimedOut:
        o.status = CaseOutcome::Status::TimedOut;
        o.detail = "no result after " + formatSample(static_cast<float>(request.timeout)) + " s";
        break;
    case Result::Kind::Crashed: {
        o.status = CaseOutcome::Status::Crashed;
        const std::string line = crashLine(child.output);
        o.detail = child.reason + (line.empty() ? "" : ": " + line);
        break;
    }
    case Result::Kind::Exited:
        if ((child.exitCode == kExitLoad || child.exitCode == kExitSymbols ||
             child.exitCode == kExitUsage) &&
            result.empty()) {
            // Not a failing case but a file that is no module library, or a
            // replay that does not fit the case: the child said why.
            o.status = CaseOutcome::Status::BadInput;
            o.exitCode = child.exitCode;
            o.detail = trimmed(child.output);
        } else if (child.exitCode == kExitOk && result == "passed") {
            o.status = CaseOutcome::Status::Passed;
        } else if (child.exitCode == kExitCasesFailed && result.rfind("failed: ", 0) == 0) {
            o.status = CaseOutcome::Status::Failed;
            o.detail = result.substr(8);
            o.shrunkCut = lastLineAfter(child.output, kCaseShrunkPrefix);
            o.firstFailure = lastLineAfter(child.output, kCaseFirstFailurePrefix);
        } else {
            // A child that ends before its result line crashed, whatever its
            // exit status (a sanitizer exits with 1, a module may call exit).
            o.status = CaseOutcome::Status::Crashed;
            o.detail = "exited with status " + std::to_string(child.exitCode) +
                       (result.empty() ? " without a result" : " after \"" + result + "\"");
            const std::string line = crashLine(child.output);
            if (!line.empty() && line.find(kCaseResultPrefix) == std::string::npos)
                o.detail += ": " + line;
        }
        break;
    }
    return o;
}

} // namespace

const char *statusName(CaseOutcome::Status status) {
    switch (status) {
    case CaseOutcome::Status::Passed:
        return "passed";
    case CaseOutcome::Status::Failed:
        return "failed";
    case CaseOutcome::Status::Crashed:
        return "crashed";
    case CaseOutcome::Status::TimedOut:
        return "timed out";
    case CaseOutcome::Status::BadInput:
        return "bad input";
    }
    return "?";
}

CaseOutcome runCaseInChild(const CaseRequest &request) {
    CaseOutcome o = runOnce(request, request.shrunk.empty());
    if (o.status != CaseOutcome::Status::Failed || o.shrunkCut.empty())
        return o;
    // What the replay line promises, tried: the shrunk cut alone, in a fresh
    // process. A shrunk form that passes there (the module carried state
    // from one try to the next, say) is not reported; the first failure is.
    CaseRequest replay = request;
    replay.shrunk = o.shrunkCut;
    const CaseOutcome again = runOnce(replay, false);
    if (again.status != CaseOutcome::Status::Failed) {
        o.detail = o.firstFailure;
        o.shrunkCut.clear();
        o.firstFailure.clear();
    }
    return o;
}

} // namespace wlhost::validate
