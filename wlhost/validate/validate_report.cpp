#include "wlhost/validate/validate_report.h"

#include <cstdio>

#include "wlhost/json_values.h"

namespace wlhost::validate {

namespace {

// The option that replays a run: its value is the seed.
const char kReplayOption[] = "--seed";

} // namespace

std::string shellQuoted(const std::string &s) {
    if (!s.empty() && s.find_first_of(" \t\n'\"\\$`*?[]{}()<>|&;!#~") == std::string::npos)
        return s;
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

ValidateReport::ValidateReport(std::string library, uint32_t seed, bool json)
    : library_(std::move(library)), seed_(seed), json_(json) {}

std::string ValidateReport::replayLine(const CaseOutcome &o) const {
    return "wlhost validate " + shellQuoted(library_) + " " + kReplayOption + " " +
           std::to_string(seed_) + " --case " + shellQuoted(o.name);
}

void ValidateReport::begin() {
    if (!json_)
        std::printf("wlhost validate %s, seed %u (replay: wlhost validate %s %s %u)\n",
                    library_.c_str(), seed_, shellQuoted(library_).c_str(), kReplayOption, seed_);
    std::fflush(stdout);
}

void ValidateReport::caseEnded(const CaseOutcome &o) {
    if (json_) {
        Json line{{"case", o.name},
                  {"status", statusName(o.status)},
                  {"seconds", static_cast<double>(static_cast<long long>(o.seconds * 1000)) / 1000},
                  {"case_number", o.caseNumber},
                  {"detail", jsonText(o.detail)},
                  {"replay", jsonText(replayLine(o))}};
        std::printf("%s\n", jsonLine(line).c_str());
    } else {
        std::printf("  %-10s %-36s %7.2f s\n", statusName(o.status), o.name.c_str(), o.seconds);
    }
    std::fflush(stdout);
    outcomes_.push_back(o);
}

bool ValidateReport::end() {
    int counts[5] = {0, 0, 0, 0, 0};
    for (const auto &o : outcomes_)
        ++counts[static_cast<int>(o.status)];
    const bool allPassed = counts[0] == static_cast<int>(outcomes_.size());
    if (json_) {
        Json summary{{"library", jsonText(library_)}, {"seed", seed_},
                     {"cases", outcomes_.size()},     {"passed", counts[0]},
                     {"failed", counts[1]},           {"crashed", counts[2]},
                     {"timed_out", counts[3]}};
        std::printf("%s\n", jsonLine(Json{{"summary", summary}}).c_str());
        return allPassed;
    }
    if (!allPassed) {
        std::printf("\n  %-36s %-10s %s\n", "case", "status", "detail");
        for (const auto &o : outcomes_)
            if (o.status != CaseOutcome::Status::Passed)
                std::printf("  %-36s %-10s %s\n", o.name.c_str(), statusName(o.status),
                            o.detail.c_str());
        std::printf("\nTo replay a case:\n");
        for (const auto &o : outcomes_)
            if (o.status != CaseOutcome::Status::Passed)
                std::printf("  %s\n", replayLine(o).c_str());
    }
    std::printf("\nvalidate %s: %d of %zu cases passed (%d failed, %d crashed, %d timed out)\n",
                allPassed ? "PASS" : "FAIL", counts[0], outcomes_.size(), counts[1], counts[2],
                counts[3]);
    return allPassed;
}

} // namespace wlhost::validate
