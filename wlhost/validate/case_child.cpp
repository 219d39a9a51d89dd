// The child side of a case: runs it in this process and says how it went on
// its last line, which the parent reads (case_runner.cpp).
#include <cstdio>

#include "subprocess/subprocess.h"
#include "wlhost/exit_status.h"
#include "wlhost/load_library.h"
#include "wlhost/validate/case_runner.h"
#include "wlhost/validate/case_table.h"
#include "wlhost/validate/validate_command.h"

namespace wlhost {

int validateCaseCommand(const CaseChildOptions &o) {
    wl::subprocess::endWithParent(o.timeout + 5);
    const validate::CaseEntry *entry = validate::findCase(o.caseName);
    if (entry == nullptr) {
        reportError(o.caseName, "no such case");
        return kExitUsage;
    }
    int status = kExitOk;
    auto library = loadOrReport(o.library, status);
    if (library == nullptr)
        return status;
    validate::CaseContext context{library->exports(), validate::Random(o.caseNumber), o.textTag};
    std::string failure;
    try {
        entry->run(context);
    } catch (const validate::CaseFailure &f) {
        failure = f.text;
    }
    std::fflush(stderr);
    if (failure.empty())
        std::printf("%spassed\n", validate::kCaseResultPrefix);
    else
        std::printf("%sfailed: %s\n", validate::kCaseResultPrefix, failure.c_str());
    std::fflush(stdout);
    return failure.empty() ? kExitOk : kExitCasesFailed;
}

} // namespace wlhost
