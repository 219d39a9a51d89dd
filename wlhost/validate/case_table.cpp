/*
 * Builds the ordered list of validation cases, reads --rates and --blocks into a Sweep, and
 * derives each case's seed. caseTable puts six fixed cases first, then one processing case for
 * each rate and block pair that settingsOf draws from the sweep, then eight more fixed cases.
 * caseNumberFor and repetitionSeed hash text with fnv1a, so a case's draws depend only on the
 * seed, its name and the repetition.
 */
#include "wlhost/validate/case_table.h"

#include "userinput/glob.h"
#include "userinput/numbers.h"
#include "wlhost/number_options.h"
#include "wlhost/validate/cases.h"

namespace wl::host::validate {

namespace {

struct ProcessSetting {
    float rate;
    int32_t block;
};

// Low and high rates, fractional ones, block size 1, odd sizes and 4096.
const ProcessSetting kDefaultSweep[] = {
    {1000.0f, 1},     {1000.0f, 4096},  {8000.0f, 7},      {11025.5f, 333},   {22050.0f, 64},
    {32000.75f, 100}, {44100.0f, 1},    {44100.0f, 1024},  {44100.25f, 4096}, {48000.0f, 333},
    {88200.0f, 7},    {96000.0f, 1024}, {176400.0f, 4096}, {192000.0f, 1},    {192000.0f, 333},
};

// With both lists empty this gives the fifteen default pairs. Otherwise every rate is paired with
// every block, rates in the outer loop, and an empty list stands for 44100 Hz or 1024 samples:
// rates 8000 and 48000 with no blocks give (8000, 1024), then (48000, 1024).
std::vector<ProcessSetting> settingsOf(const Sweep &sweep) {
    if (sweep.rates.empty() && sweep.blocks.empty())
        return {std::begin(kDefaultSweep), std::end(kDefaultSweep)};
    const std::vector<float> rates =
        sweep.rates.empty() ? std::vector<float>{44100.0f} : sweep.rates;
    const std::vector<int32_t> blocks =
        sweep.blocks.empty() ? std::vector<int32_t>{1024} : sweep.blocks;
    std::vector<ProcessSetting> settings;
    for (float rate : rates)
        for (int32_t block : blocks)
            settings.push_back({rate, block});
    return settings;
}

// Xors in each byte and then multiplies, wrapping at 32 bits, after mixing the seed into the
// starting value. Bytes go through unsigned char, so text above 127 hashes the same whether char
// is signed or not.
uint32_t fnv1a(uint32_t start, const std::string &text) {
    // The same number on every platform and build.
    uint32_t h = 2166136261u ^ start;
    for (char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return h;
}

} // namespace

bool readSweep(const std::string &rates, const std::string &blocks, Sweep &sweep,
               std::string &why) {
    // Cleared first, but a failure on --blocks still leaves the rates already read in it.
    sweep = Sweep{};
    std::vector<double> values;
    if (!rates.empty()) {
        if (!input::parseNumberList(rates, kRateOption.min, kRateOption.max, values, why)) {
            why = "--rates " + why;
            return false;
        }
        for (double v : values)
            sweep.rates.push_back(static_cast<float>(v));
    }
    if (!blocks.empty()) {
        if (!input::parseNumberList(blocks, kBlockOption.min, kBlockOption.max, values, why)) {
            why = "--blocks " + why;
            return false;
        }
        for (double v : values) {
            // A value that changes on its round trip through int32_t has a fraction: 64.5 comes
            // back as 64 and is refused.
            if (v != static_cast<double>(static_cast<int32_t>(v))) {
                why = "--blocks \"" + input::formatSample(static_cast<float>(v)) +
                      "\": not a whole number of samples";
                return false;
            }
            sweep.blocks.push_back(static_cast<int32_t>(v));
        }
    }
    return true;
}

std::vector<CaseEntry> caseTable(const Sweep &sweep) {
    std::vector<CaseEntry> table{
        {"exports", exportsCase},
        {"record", recordCase},
        {"pins", pinsCase},
        {"contract/open", openCase},
        {"contract/texts-kept", textsKeptCase},
        {"contract/null-callback", nullCallbackCase},
    };
    for (const ProcessSetting &s : settingsOf(sweep)) {
        const std::string name =
            "process/rate=" + input::formatSample(s.rate) + "/block=" + std::to_string(s.block);
        // Pairs whose names come out the same, as with a rate given twice in --rates, make only
        // the first case.
        bool listed = false;
        for (const auto &entry : table)
            listed = listed || entry.name == name;
        if (!listed)
            table.push_back({name, [s](CaseContext &c) { processCase(c, s.rate, s.block); }});
    }
    table.insert(table.end(), {
                                  {"process/long-low-rate", longLowRateCase},
                                  {"memory/guard-pages", guardPagesCase},
                                  {"memory/stack", stackCase},
                                  {"instances/in-a-row", instancesInARowCase},
                                  {"instances/side-by-side", instancesSideBySideCase},
                                  {"contract/changes-after-open", changesAfterOpenCase},
                                  {"contract/unknown-requests", unknownRequestsCase},
                                  {"contract/unknown-events", unknownEventsCase},
                              });
    return table;
}

uint32_t caseNumberFor(uint32_t seed, const std::string &caseName) { return fnv1a(seed, caseName); }

uint32_t repetitionSeed(uint32_t seed, uint32_t k) {
    // Repetition 0 keeps the run's own seed, so a single run and its replay use the same number.
    return k == 0 ? seed : fnv1a(seed, "repetition " + std::to_string(k));
}

} // namespace wl::host::validate
