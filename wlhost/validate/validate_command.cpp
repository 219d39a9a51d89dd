// `wlhost validate`: picks the cases, runs each in a child process and
// reports as they end.
#include "wlhost/validate/validate_command.h"

#include <cstdio>
#include <ctime>
#include <fstream>

#include "channel/event_channel.h"
#include "realtime/heap_check.h"
#include "realtime/realtime_check.h"
#include "subprocess/subprocess.h"
#include "userinput/glob.h"
#include "userinput/numbers.h"
#include "wlhost/exit_status.h"
#include "wlhost/json_values.h"
#include "wlhost/output_file.h"
#include "wlhost/platform.h"
#include "wlhost/validate/case_runner.h"
#include "wlhost/validate/case_table.h"
#include "wlhost/validate/validate_report.h"

namespace wl::host {

namespace {

// The cases that one of the patterns matches, in the table's order; empty
// with the pattern that matches nothing in `unmatched`.
std::vector<std::string> selectCases(const std::vector<validate::CaseEntry> &table,
                                     const std::vector<std::string> &patterns,
                                     std::string &unmatched) {
    std::vector<std::string> names;
    for (const auto &pattern : patterns) {
        bool any = false;
        for (const auto &entry : table)
            any = any || input::globMatch(pattern, entry.name);
        if (!any) {
            unmatched = pattern;
            return {};
        }
    }
    for (const auto &entry : table) {
        bool wanted = patterns.empty();
        for (const auto &pattern : patterns)
            wanted = wanted || input::globMatch(pattern, entry.name);
        if (wanted)
            names.push_back(entry.name);
    }
    return names;
}

// What every run's tag starts with: the channels that the cases of a killed
// run leave behind are found by it.
constexpr char kTagStem[] = "wlv";

// A tag that no other run shares, for the texts the cases give pins.
std::string runTag(uint32_t seed) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "%s%08lx%04x_", kTagStem,
                  static_cast<unsigned long>(static_cast<uint32_t>(std::time(nullptr)) ^ seed),
                  static_cast<unsigned>(platform::processId() & 0xFFFF));
    return tag;
}

// What a replay needs to name the same cases with the same draws.
std::string replayOptions(const ValidateOptions &o) {
    std::string options;
    if (!o.rates.empty())
        options += " --rates " + validate::shellQuoted(o.rates);
    if (!o.blocks.empty())
        options += " --blocks " + validate::shellQuoted(o.blocks);
    if (o.seconds >= 0)
        options += " --seconds " + input::formatSample(static_cast<float>(o.seconds));
    return options;
}

void listCases(const std::vector<std::string> &names, bool json) {
    if (json) {
        std::printf("%s\n", jsonLine(Json(names)).c_str());
        return;
    }
    for (const auto &name : names)
        std::printf("%s\n", name.c_str());
}

// A case's channels, and those of every run that was killed (its name
// given by the user name `tag`), once nobody holds them.
void removeDeadChannels(const std::string &tag) {
    char objectName[wl::channel::kNameCapacity];
    wl::channel::makeChannelName(tag.c_str(), objectName);
    wl::channel::removeDeadChannels(objectName);
}

bool writeText(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return !out.fail();
}

// The cases the options name, in the table's order; false after reporting
// why they name none.
bool namedCases(const ValidateOptions &o, std::vector<std::string> &names) {
    validate::Sweep sweep;
    std::string why;
    if (!validate::readSweep(o.rates, o.blocks, sweep, why)) {
        reportError("validate", why);
        return false;
    }
    std::string unmatched;
    names = selectCases(validate::caseTable(sweep), o.cases, unmatched);
    if (names.empty()) {
        reportError("--case \"" + unmatched + "\"", "matches no case (wlhost validate LIBRARY "
                                                    "--list names them)");
        return false;
    }
    return true;
}

bool oneProcessingCase(const std::vector<std::string> &names) {
    return names.size() == 1 && names[0].rfind("process/", 0) == 0;
}

// The run's draws: the given seed, or a new one.
uint32_t runSeed(const ValidateOptions &o) {
    return o.seedGiven ? o.seed
                       : static_cast<uint32_t>(std::time(nullptr)) * 2654435761u ^
                             static_cast<uint32_t>(platform::processId());
}

// Readies this process to run cases in children; what it cannot make sure
// here, as notes for the report.
std::vector<std::string> prepareForChildren() {
    platform::installStopHandlerForChildren();
    // What earlier runs that were killed left: nothing else would ever open
    // their channels again.
    removeDeadChannels(kTagStem);
    std::vector<std::string> notes = wl::realtime::RealtimeCheck::notes();
    if (!wl::realtime::HeapCheck::available())
        notes.push_back("faults of the module's own heap blocks (write after free, double, "
                        "foreign and mismatched frees, leaks) are not checked here: the "
                        "allocator is not this program's");
    if (!wl::subprocess::adoptOrphans())
        notes.push_back("processes a module starts may outlive its case here: nothing adopts "
                        "and ends them (no child subreaper)");
    return notes;
}

// One case of one repetition, as the child is asked to run it.
validate::CaseJob caseJob(const ValidateOptions &o, const std::string &self, const std::string &tag,
                          uint32_t repetitionSeed, uint32_t repetition, const std::string &name) {
    validate::CaseJob job;
    job.self = self;
    job.seed = repetitionSeed;
    job.repetition = repetition;
    job.request.library = o.library;
    job.request.name = name;
    job.request.timeout = o.timeout;
    job.request.textTag = tag;
    job.request.rates = o.rates;
    job.request.blocks = o.blocks;
    job.request.seconds = o.seconds;
    job.request.shrunk = o.shrunk;
    return job;
}

// After a case's child has ended: the exit status when the run ends here (a
// stop signal, a library the child refused), else -1.
int endsTheRun(const validate::CaseOutcome &outcome, const std::string &tag) {
    // A child that was ended could not close its channels.
    if (outcome.status == validate::CaseOutcome::Status::TimedOut ||
        outcome.status == validate::CaseOutcome::Status::Crashed || platform::stopSignal() != 0)
        removeDeadChannels(tag);
    if (platform::stopSignal() != 0) {
        reportError("validate", "stopped by signal " + std::to_string(platform::stopSignal()));
        return kExitSignalBase + platform::stopSignal();
    }
    if (outcome.status == validate::CaseOutcome::Status::BadInput) {
        std::fprintf(stderr, "%s\n", outcome.detail.c_str());
        return outcome.exitCode;
    }
    return -1;
}

// Runs the cases `o.repeat` times, each in a child of its own, into the
// report: the exit status when the run ends early, else -1.
int runCases(const ValidateOptions &o, const std::vector<std::string> &names, uint32_t seed,
             validate::ValidateReport &report) {
    const std::string self = wl::subprocess::selfPath();
    const std::string tag = runTag(seed);
    // The header, once the first case has its library loaded: a file that is
    // no module library gets its one error line alone.
    bool begun = false;
    const auto begin = [&] {
        if (!begun)
            report.begin();
        begun = true;
    };
    size_t number = 0;
    const size_t total = names.size() * o.repeat;
    for (uint32_t k = 0; k < o.repeat; ++k) {
        const uint32_t repetitionSeed = validate::repetitionSeed(seed, k);
        for (const auto &name : names) {
            ++number;
            const validate::CaseOutcome outcome =
                validate::runCaseInChild(caseJob(o, self, tag, repetitionSeed, k, name), [&] {
                    begin();
                    report.caseStarted(number, total, name);
                });
            const int status = endsTheRun(outcome, tag);
            if (status >= 0)
                return status;
            begin();
            report.caseEnded(outcome);
        }
    }
    return -1;
}

} // namespace

int validateCommand(const ValidateOptions &o) {
    std::vector<std::string> names;
    if (!namedCases(o, names))
        return kExitUsage;
    if (o.list) {
        listCases(names, o.json);
        return kExitOk;
    }
    if (!o.shrunk.empty() && !oneProcessingCase(names)) {
        reportError("--shrunk", "replays one processing case: give its name with --case");
        return kExitUsage;
    }
    OutputFile junit;
    std::string why;
    if (o.junitGiven && !junit.reserve(o.junit, why)) {
        reportError("--junit \"" + o.junit + "\"", why);
        return kExitOutput;
    }
    const uint32_t seed = runSeed(o);
    validate::ValidateReport report(o.library, seed, replayOptions(o), prepareForChildren(),
                                    o.json);
    if (o.onlyFailed)
        report.onlyFailed();
    const int ended = runCases(o, names, seed, report);
    if (ended >= 0)
        return ended;
    const bool passed = report.end();
    if (junit.reserved() &&
        (!writeText(junit.temporaryPath(), report.junit()) || !junit.commit(why))) {
        reportError("--junit \"" + o.junit + "\"", why.empty() ? "write failed" : why);
        return kExitOutput;
    }
    return passed ? kExitOk : kExitCasesFailed;
}

} // namespace wl::host
