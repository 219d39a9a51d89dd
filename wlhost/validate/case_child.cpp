// The child side of a case: runs it in this process and says how it went on
// its last lines, which the parent reads (case_runner.cpp).
#include <cstdio>
#include <exception>

#include "realtime/realtime_check.h"
#include "subprocess/subprocess.h"
#include "wlhost/exit_status.h"
#include "wlhost/load_library.h"
#include "wlhost/validate/case_runner.h"
#include "wlhost/validate/case_table.h"
#include "wlhost/validate/validate_command.h"

namespace wlhost {

int validateCaseCommand(const CaseChildOptions &o) {
    wl::subprocess::endWithParent(o.timeout + 5);
    validate::Sweep sweep;
    std::string why;
    if (!validate::readSweep(o.rates, o.blocks, sweep, why)) {
        reportError("validate-case", why);
        return kExitUsage;
    }
    const validate::CaseEntry *entry = nullptr;
    const auto table = validate::caseTable(sweep);
    for (const auto &e : table)
        if (e.name == o.caseName)
            entry = &e;
    if (entry == nullptr) {
        reportError(o.caseName, "no such case");
        return kExitUsage;
    }
    int status = kExitOk;
    auto library = loadOrReport(o.library, status);
    if (library == nullptr)
        return status;
    validate::CaseContext context{library->exports(), validate::Random(o.caseNumber),
                                  o.textTag,          validate::ProcessSettings{},
                                  std::string(),      std::string()};
    context.process.seconds = o.seconds;
    context.process.shrink = o.shrink;
    // Shrinking must end well before the parent's time-out.
    context.process.shrinkSeconds = o.timeout / 3;
    context.process.replayCut = o.shrunk;
    // The host's answers to the module's callbacks are not the module's
    // doing: the real-time checks look away from them.
    wl::standin::Instance::setHostScope([](void (*body)(void *), void *p) {
        wl::realtime::RealtimeCheck::HostCode host;
        body(p);
    });
    // The whole case runs on the checks' audio thread, so that its process
    // calls are checked where they are made, without a hand-off each.
    std::string failure, badReplay;
    wl::realtime::RealtimeCheck::runHost([&] {
        try {
            entry->run(context);
        } catch (const validate::CaseFailure &f) {
            failure = f.text;
        } catch (const validate::BadReplay &b) {
            badReplay = b.text;
        } catch (const std::exception &e) {
            failure = std::string("an exception escaped: ") + e.what();
        }
    });
    if (!badReplay.empty()) {
        std::fprintf(stderr, "wlhost: %s\n", badReplay.c_str());
        return kExitUsage;
    }
    std::fflush(stderr);
    if (!context.shrunkCut.empty()) {
        std::printf("%s%s\n", validate::kCaseFirstFailurePrefix, context.firstFailure.c_str());
        std::printf("%s%s\n", validate::kCaseShrunkPrefix, context.shrunkCut.c_str());
    }
    if (failure.empty())
        std::printf("%spassed\n", validate::kCaseResultPrefix);
    else
        std::printf("%sfailed: %s\n", validate::kCaseResultPrefix, failure.c_str());
    std::fflush(stdout);
    return failure.empty() ? kExitOk : kExitCasesFailed;
}

} // namespace wlhost
