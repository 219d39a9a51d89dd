#include "wlhost/validate/case_table.h"

#include "wlhost/numbers.h"
#include "wlhost/validate/cases.h"

namespace wlhost::validate {

namespace {

struct ProcessSetting {
    float rate;
    int32_t block;
};

// Low and high rates, fractional ones, block size 1, odd sizes and 4096.
const ProcessSetting kProcessSweep[] = {
    {1000.0f, 1},     {1000.0f, 4096},  {8000.0f, 7},      {11025.5f, 333},   {22050.0f, 64},
    {32000.75f, 100}, {44100.0f, 1},    {44100.0f, 1024},  {44100.25f, 4096}, {48000.0f, 333},
    {88200.0f, 7},    {96000.0f, 1024}, {176400.0f, 4096}, {192000.0f, 1},    {192000.0f, 333},
};

std::vector<CaseEntry> makeTable() {
    std::vector<CaseEntry> table{
        {"exports", exportsCase},
        {"record", recordCase},
        {"pins", pinsCase},
    };
    for (const ProcessSetting &s : kProcessSweep)
        table.push_back(
            {"process/rate=" + formatSample(s.rate) + "/block=" + std::to_string(s.block),
             [s](CaseContext &c) { processCase(c, s.rate, s.block); }});
    table.insert(table.end(), {
                                  {"instances/in-a-row", instancesInARowCase},
                                  {"instances/side-by-side", instancesSideBySideCase},
                                  {"contract/unknown-requests", unknownRequestsCase},
                                  {"contract/unknown-events", unknownEventsCase},
                              });
    return table;
}

} // namespace

const std::vector<CaseEntry> &caseTable() {
    static const std::vector<CaseEntry> table = makeTable();
    return table;
}

const CaseEntry *findCase(const std::string &name) {
    for (const auto &entry : caseTable())
        if (entry.name == name)
            return &entry;
    return nullptr;
}

uint32_t caseNumberFor(uint32_t seed, const std::string &caseName) {
    // FNV-1a: the same number on every platform and build.
    uint32_t h = 2166136261u ^ seed;
    for (unsigned char c : caseName) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

} // namespace wlhost::validate
