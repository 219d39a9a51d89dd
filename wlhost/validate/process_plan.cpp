#include "wlhost/validate/process_plan.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace wlhost::validate {

ProcessPlan planProcess(const PinLayout &l, float rate, int32_t block, Random &r,
                        const std::string &textTag) {
    ProcessPlan p{rate, block, 0, {}, {}, {}};
    // A quarter of a second, but few enough process calls that block size 1
    // stays quick under sanitizers and emulators.
    const long long wanted =
        std::max<long long>(3LL * block, std::min(std::llround(0.25 * rate), 12000LL));
    const long long blocks = (wanted + block - 1) / block;
    p.frames = blocks * block;
    const auto last = static_cast<int32_t>(std::min<long long>(p.frames - 1, INT32_MAX));
    for (int32_t pin : l.streamInputs) {
        std::vector<float> values(static_cast<size_t>(p.frames));
        float v = randomStreamValue(r, l.streamDefaults.at(pin));
        std::vector<int32_t> cuts;
        for (int32_t k = r.between(0, 6); k > 0; --k)
            cuts.push_back(r.between(1, last));
        std::sort(cuts.begin(), cuts.end());
        size_t next = 0;
        for (long long f = 0; f < p.frames; ++f) {
            while (next < cuts.size() && cuts[next] == f) {
                v = randomStreamValue(r, l.streamDefaults.at(pin));
                p.changes.push_back(Change{f, pin, v, 0, {}});
                ++next;
            }
            values[static_cast<size_t>(f)] = v;
        }
        p.streams[pin] = std::move(values);
    }
    for (int32_t pin : l.listInputs)
        for (int32_t k = r.between(0, 4); k > 0; --k)
            p.changes.push_back(
                Change{r.between(0, last), pin, 0, randomChoice(r, l.choices.at(pin)), {}});
    for (int32_t pin : l.textInputs)
        for (int32_t k = r.between(0, 3); k > 0; --k)
            p.changes.push_back(Change{r.between(0, last), pin, 0, 0, randomText(r, textTag)});
    std::stable_sort(p.changes.begin(), p.changes.end(),
                     [](const Change &a, const Change &b) { return a.frame < b.frame; });
    p.text = randomText(r, textTag);
    return p;
}

std::map<int32_t, std::vector<float>> runPlan(const Exports &e, const PinLayout &l,
                                              const ProcessPlan &p, Random *slicer) {
    auto instance = makeInstance(e, p.rate, p.block);
    openForRun(*instance, l, p.text);
    std::map<int32_t, std::vector<float>> result;
    for (int32_t pin : l.outputs)
        result[pin].reserve(static_cast<size_t>(p.frames));
    size_t nextChange = 0;
    const std::string how = slicer != nullptr ? "in the sliced run" : "in the whole-block run";
    for (long long start = 0; start < p.frames; start += p.block) {
        for (const auto &entry : p.streams)
            std::copy_n(entry.second.begin() + static_cast<std::ptrdiff_t>(start), p.block,
                        instance->buffer(entry.first).begin());
        fillOutputsWithCanary(*instance, l);
        std::vector<int32_t> cuts{0, p.block};
        for (size_t c = nextChange; c < p.changes.size() && p.changes[c].frame < start + p.block;
             ++c)
            cuts.push_back(static_cast<int32_t>(p.changes[c].frame - start));
        if (slicer != nullptr) {
            for (int32_t at = slicer->between(1, std::max(1, p.block / 3)); at < p.block;
                 at += slicer->chance(0.3) ? 1 : slicer->between(1, std::max(1, p.block / 4)))
                cuts.push_back(at);
        }
        std::sort(cuts.begin(), cuts.end());
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        const std::string where = "of the block at frame " + std::to_string(start) + " " + how;
        for (size_t k = 0; k + 1 < cuts.size(); ++k) {
            const int32_t offset = cuts[k], count = cuts[k + 1] - cuts[k];
            while (nextChange < p.changes.size() && p.changes[nextChange].frame <= start + offset)
                applyChange(*instance, l, p.changes[nextChange++]);
            processSlice(*instance, l, offset, count, where);
        }
        for (int32_t pin : l.outputs) {
            const auto &out = instance->buffer(pin);
            result[pin].insert(result[pin].end(), out.begin(), out.end());
        }
        checkRecord(*instance, "while processing");
    }
    if (instance->close() != 1)
        fail("the close request does not return 1");
    return result;
}

} // namespace wlhost::validate
