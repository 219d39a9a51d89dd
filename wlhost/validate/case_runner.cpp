#include "wlhost/validate/case_runner.h"

#include "clock/clock.h"
#include "subprocess/subprocess.h"
#include "userinput/numbers.h"
#include "wlhost/platform.h"
#include "wlhost/validate/case_table.h"

namespace wl::host::validate {

namespace {

// Enough of a child's output for a crash report, however much it writes.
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

// What the child left: how it ended, its output and its report.
struct ChildEnd {
    wl::subprocess::Result result;
    CaseResult report;
    double seconds = 0;
};

// Starts the child, hands it its secret, tells `onStarted` when the case
// begins, and waits for its end within the time-out.
ChildEnd runChild(const CaseJob &job, const std::function<void()> &onStarted) {
    wl::subprocess::Options options;
    options.mergeStderr = true;
    options.ownProcessGroup = true;
    options.outputLimit = kOutputLimit;
    options.stdinPipe = true;
    options.reportOption = kReportOption;
    std::vector<std::string> argv{job.self, kCaseCommand};
    const std::vector<std::string> args = caseArguments(job.request);
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string secret = makeSecret();
    ChildEnd end;
    const double began = wl::clock::monotonicSeconds();
    wl::subprocess::Child child(argv, options);
    // A stop signal ends it at once (it leads its own process group).
    platform::setStopTarget(child.processId());
    const std::string prefix = reportPrefix(secret, child.processId());
    child.writeLine(secret);
    if (child.started() &&
        child.waitForReport(reportLine(prefix, kLoadedKind), job.request.timeout) && onStarted)
        onStarted();
    const double left = job.request.timeout - (wl::clock::monotonicSeconds() - began);
    end.result = child.finish(left > 0 ? left : 0);
    platform::setStopTarget(0);
    end.seconds = wl::clock::monotonicSeconds() - began;
    end.report = readReport(end.result.report, secret, child.processId());
    return end;
}

// A child that ended before its verdict crashed, whatever its exit status (a
// sanitizer exits with 1, a module may call exit); so did one whose exit
// status does not go with its verdict.
std::string howItEnded(const ChildEnd &end) {
    const auto &r = end.result;
    std::string how =
        r.kind == wl::subprocess::Result::Kind::Crashed
            ? r.reason
            : "exited with status " + std::to_string(r.exitCode) +
                  (end.report.verdict == CaseResult::Verdict::None ? " without a result"
                                                                   : " after its result");
    const std::string line = crashLine(r.output);
    if (!line.empty())
        how += ": " + line;
    return how;
}

CaseOutcome outcomeOf(const CaseJob &job, const ChildEnd &end) {
    using wl::subprocess::Result;
    using V = CaseResult::Verdict;
    CaseOutcome o;
    o.name = job.request.name;
    o.seed = job.seed;
    o.repetition = job.repetition;
    o.caseNumber = job.request.caseNumber;
    o.seconds = end.seconds;
    o.figures = end.report.figures;
    const CaseResult &report = end.report;
    const bool exited = end.result.kind == Result::Kind::Exited;
    if (end.result.kind == Result::Kind::NotStarted) {
        o.status = CaseOutcome::Status::BadInput;
        o.exitCode = 2;
        o.detail = "wlhost: " + job.self + ": cannot start a child process: " + end.result.reason;
    } else if (end.result.kind == Result::Kind::TimedOut) {
        o.status = CaseOutcome::Status::TimedOut;
        o.detail = "no result after " +
                   input::formatSample(static_cast<float>(job.request.timeout)) + " s";
    } else if (exited && report.verdict == V::Refused && end.result.exitCode == report.status) {
        o.status = CaseOutcome::Status::BadInput;
        o.exitCode = report.status;
        o.detail = report.text;
    } else if (exited && report.verdict == V::Passed && end.result.exitCode == 0) {
        o.status = CaseOutcome::Status::Passed;
    } else if (exited && report.verdict == V::Failed && end.result.exitCode == 1) {
        o.status = CaseOutcome::Status::Failed;
        o.detail = report.text;
        o.firstFailure = report.firstFailure;
        o.shrunkCut = report.shrunkCut;
    } else {
        o.status = CaseOutcome::Status::Crashed;
        o.detail =
            report.fault.empty() ? howItEnded(end) : report.fault + " (" + howItEnded(end) + ")";
    }
    // A replay of a shrunk cut is named by it again.
    if (o.shrunkCut.empty() && o.status != CaseOutcome::Status::Passed)
        o.shrunkCut = job.request.shrunk;
    return o;
}

// A child that crashed or was killed could not end what its module started:
// this process adopted those (subprocess::adoptOrphans) and ends them.
void endOrphans(CaseOutcome &o) {
    const std::vector<std::string> left = wl::subprocess::endDescendants();
    if (left.empty())
        return;
    const std::string text = leftRunning(left, "after its child ended");
    if (o.status == CaseOutcome::Status::Passed)
        o.status = CaseOutcome::Status::Failed;
    o.detail += (o.detail.empty() ? "" : "; ") + text;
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

CaseOutcome runCaseInChild(const CaseJob &given, const std::function<void()> &onStarted) {
    CaseJob job = given;
    job.request.caseNumber = caseNumberFor(job.seed, job.request.name);
    job.request.shrink = job.request.shrunk.empty();
    CaseOutcome o = outcomeOf(job, runChild(job, onStarted));
    endOrphans(o);
    if (o.status != CaseOutcome::Status::Failed || o.firstFailure.empty())
        return o;
    // What the replay line promises, tried: the shrunk cut alone, in a fresh
    // process. A shrunk form that passes there (the module carried state
    // from one try to the next, say) is not reported; the first failure is.
    CaseJob replay = job;
    replay.request.shrunk = o.shrunkCut;
    replay.request.shrink = false;
    const CaseOutcome again = outcomeOf(replay, runChild(replay, nullptr));
    if (again.status != CaseOutcome::Status::Failed) {
        o.detail = o.firstFailure;
        o.shrunkCut.clear();
        o.firstFailure.clear();
    }
    return o;
}

} // namespace wl::host::validate
