// `wlhost validate`: picks the cases, runs each in a child process and
// reports as they end.
#include "wlhost/validate/validate_command.h"

#include <cstdio>
#include <ctime>

#include "subprocess/subprocess.h"
#include "wlhost/exit_status.h"
#include "wlhost/platform.h"
#include "wlhost/validate/case_runner.h"
#include "wlhost/validate/case_table.h"
#include "wlhost/validate/validate_report.h"

namespace wlhost {

namespace {

// An exact name picks that case alone; otherwise every case whose name
// contains the text.
std::vector<std::string> selectCases(const std::string &wanted) {
    std::vector<std::string> names;
    if (validate::findCase(wanted) != nullptr)
        return {wanted};
    for (const auto &entry : validate::caseTable())
        if (entry.name.find(wanted) != std::string::npos)
            names.push_back(entry.name);
    return names;
}

// A tag that no other run shares, for the texts the cases give pins.
std::string runTag(uint32_t seed) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "wlv%08lx%04x_",
                  static_cast<unsigned long>(static_cast<uint32_t>(std::time(nullptr)) ^ seed),
                  static_cast<unsigned>(platform::processId() & 0xFFFF));
    return tag;
}

} // namespace

int validateCommand(const ValidateOptions &o) {
    const uint32_t seed = o.seedGiven ? o.seed
                                      : static_cast<uint32_t>(std::time(nullptr)) * 2654435761u ^
                                            static_cast<uint32_t>(platform::processId());
    const std::vector<std::string> names = selectCases(o.cases);
    if (names.empty()) {
        reportError("--case \"" + o.cases + "\"", "matches no case");
        return kExitUsage;
    }
    const std::string self = wl::subprocess::selfPath();
    const std::string tag = runTag(seed);
    validate::ValidateReport report(o.library, seed, o.json);
    for (const auto &name : names) {
        const validate::CaseOutcome outcome = validate::runCaseInChild(
            {self, o.library, name, validate::caseNumberFor(seed, name), o.timeout, tag});
        // A file that is no module library shows in the first case, before
        // anything else is printed.
        if (outcome.status == validate::CaseOutcome::Status::BadInput) {
            std::fprintf(stderr, "%s\n", outcome.detail.c_str());
            return outcome.exitCode;
        }
        if (&name == &names.front())
            report.begin();
        report.caseEnded(outcome);
    }
    return report.end() ? kExitOk : kExitCasesFailed;
}

} // namespace wlhost
