// The child side of a case: runs it in this process and reports how it went
// on the report pipe (case_protocol.h), which the parent reads.
#include <exception>

#include "realtime/realtime_check.h"
#include "subprocess/subprocess.h"
#include "wlhost/exit_status.h"
#include "wlhost/load_library.h"
#include "wlhost/platform.h"
#include "wlhost/validate/case_protocol.h"
#include "wlhost/validate/case_table.h"
#include "wlhost/validate/crash_report.h"
#include "wlhost/validate/module_watch.h"
#include "wlhost/validate/validate_command.h"

namespace wl::host {

namespace {

using validate::CaseResult;

// The pipe to the parent, and how each of this child's lines starts.
struct Reporter {
    wl::subprocess::ReportPipe pipe;
    std::string prefix;

    void say(const std::string &lines) const { pipe.write(lines.data(), lines.size()); }
};

// The case itself, on the real-time checks' audio thread; the result's
// verdict and texts.
void runCase(const validate::CaseEntry &entry, validate::CaseContext &context, CaseResult &result) {
    using V = CaseResult::Verdict;
    // The host's answers to the module's callbacks are not the module's
    // doing: the real-time checks look away from them.
    wl::standin::Instance::setHostScope([](void (*body)(void *), void *p) {
        wl::realtime::RealtimeCheck::HostCode host;
        body(p);
    });
    // The whole case runs on the checks' audio thread, so that its process
    // calls are checked where they are made, without a hand-off each.
    wl::realtime::RealtimeCheck::runHost([&] {
        validate::crash::prepareThread();
        try {
            entry.run(context);
            result.verdict = V::Passed;
        } catch (const validate::CaseFailure &f) {
            result.verdict = V::Failed;
            result.text = f.text;
        } catch (const validate::BadReplay &b) {
            result.verdict = V::Refused;
            result.status = kExitUsage;
            result.text = "wlhost: " + b.text;
        } catch (const std::exception &e) {
            result.verdict = V::Failed;
            result.text = std::string("an exception escaped: ") + e.what();
        }
    });
    result.firstFailure = context.firstFailure;
    result.shrunkCut = context.shrunkCut;
    result.figures = context.figures;
    // A fault found in a call after the case's last look.
    validate::ModuleWatch::lookOnceMore();
    const std::string late = validate::ModuleWatch::takeFailure();
    if (!late.empty() && result.verdict == V::Passed) {
        result.verdict = V::Failed;
        result.text = late;
    }
}

// Whatever the module started, directly or not, ends with its case; a case
// that left anything running fails, naming it.
void endWhatWasLeft(CaseResult &result) {
    const std::vector<std::string> left = wl::subprocess::endDescendants();
    if (left.empty())
        return;
    const std::string text = validate::leftRunning(left, "after the case");
    if (result.verdict == CaseResult::Verdict::Passed) {
        result.verdict = CaseResult::Verdict::Failed;
        result.text = text;
    } else if (result.verdict == CaseResult::Verdict::Failed) {
        result.text += "; it " + text;
    }
}

int statusOf(const CaseResult &r) {
    switch (r.verdict) {
    case CaseResult::Verdict::Passed:
        return kExitOk;
    case CaseResult::Verdict::Refused:
        return r.status;
    default:
        return kExitCasesFailed;
    }
}

} // namespace

int validateCaseCommand(const validate::CaseRequest &request) {
    // Before anything of the library runs: the secret that marks this
    // child's lines, and the pipe they go to.
    Reporter reporter;
    const std::string secret = wl::subprocess::takeFirstInputLine(64);
    std::string why;
    if (secret.size() < 16 || !reporter.pipe.open(request.report, why)) {
        reportError(validate::kCaseCommand, "runs one case for wlhost validate, not on its own");
        return kExitUsage;
    }
    reporter.prefix = validate::reportPrefix(secret, platform::processId());
    wl::subprocess::endWithParent(request.timeout + 5);
    // What the module starts stays this process's to end, even in a session
    // of its own (the parent says where this cannot be made sure).
    wl::subprocess::adoptOrphans();
    validate::crash::install(reporter.pipe, reporter.prefix);
    validate::ModuleWatch::install();

    CaseResult result;
    const auto refuse = [&](int status, const std::string &line) {
        result.verdict = CaseResult::Verdict::Refused;
        result.status = status;
        result.text = line;
        reporter.say(validate::reportLines(reporter.prefix, result));
        return status;
    };
    validate::Sweep sweep;
    if (!validate::readSweep(request.rates, request.blocks, sweep, why))
        return refuse(kExitUsage, errorLine(validate::kCaseCommand, why));
    const validate::CaseEntry *entry = nullptr;
    const auto table = validate::caseTable(sweep);
    for (const auto &e : table)
        if (e.name == request.name)
            entry = &e;
    if (entry == nullptr)
        return refuse(kExitUsage, errorLine(request.name, "no such case"));
    int status = kExitOk;
    std::string line;
    std::unique_ptr<wl::standin::Library> library;
    validate::ModuleWatch::asLibrary(validate::kCallLoad,
                                     [&] { library = loadLibrary(request.library, status, line); });
    if (library == nullptr)
        return refuse(status, line);
    const wl::standin::Exports exports = validate::ModuleWatch::watched(library->exports());
    // The case begins now; a replay, once its cut fits the case.
    const auto began = [&] {
        if (!result.loaded)
            reporter.say(validate::reportLine(reporter.prefix, validate::kLoadedKind));
        result.loaded = true;
    };
    if (request.shrunk.empty())
        began();

    validate::CaseContext context{exports,
                                  validate::Random(request.caseNumber),
                                  request.textTag,
                                  validate::ProcessSettings{},
                                  std::string(),
                                  std::string(),
                                  {},
                                  began};
    context.process.seconds = request.seconds;
    context.process.shrink = request.shrink;
    // Shrinking must end well before the parent's time-out.
    context.process.shrinkSeconds = request.timeout / 3;
    context.process.replayCut = request.shrunk;
    runCase(*entry, context, result);
    endWhatWasLeft(result);
    // "loaded" was said already.
    result.loaded = false;
    reporter.say(validate::reportLines(reporter.prefix, result));
    return statusOf(result);
}

} // namespace wl::host
