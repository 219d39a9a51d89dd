/*
 * Draws random processing plans, runs one on a fresh instance, and cuts plans down for shrinking.
 * planProcess and planLongLowRate draw start values and changes; finishPlan sorts the changes and
 * draws the slice cuts that only the sliced run uses. runPlan walks the plan block by block, cuts
 * each block at every change and slice cut, and gathers every output sample. A PlanCut names part
 * of a plan by frame count and indexes, which applyCut applies and cutText and readCut turn into
 * and from replay text.
 */
#include "wlhost/validate/process_plan.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "userinput/numbers.h"

namespace wl::host::validate {

namespace {

// The changes in order, the texts at the start, and random slices within
// each block: now and then a run of single samples.
void finishPlan(ProcessPlan &p, Random &r, const std::string &textTag) {
    // Stable, so changes drawn for the same frame keep their drawn order, which is the order
    // runPlan applies them in.
    std::stable_sort(p.changes.begin(), p.changes.end(),
                     [](const Change &a, const Change &b) { return a.frame < b.frame; });
    p.text = randomText(r, textTag);
    // The slice draws come from a generator of their own, seeded by one draw of r, not from r
    // itself.
    Random slicer(r.bits());
    const int32_t block = p.block;
    // Each block is cut at offsets from 1 to block-1, never on its edges, the first within its
    // first third; the step is 1 with chance 0.3, else up to a quarter block. With block 1 the
    // first offset is already 1, so no cuts are made.
    for (long long start = 0; start < p.frames; start += block)
        for (int32_t at = slicer.between(1, std::max(1, block / 3)); at < block;
             at += slicer.chance(0.3) ? 1 : slicer.between(1, std::max(1, block / 4)))
            p.sliceCuts.push_back(start + at);
}

} // namespace

ProcessPlan planProcess(const PinLayout &l, float rate, int32_t block, double seconds, Random &r,
                        const std::string &textTag) {
    ProcessPlan p;
    p.rate = rate;
    p.block = block;
    // Negative seconds: a quarter second capped at 12000 frames, but at least three blocks; at
    // rate 48000 and block 512 that is 12000, which becomes 24 blocks, 12288 frames.
    const long long wanted =
        seconds >= 0
            ? std::llround(seconds * rate)
            : std::max<long long>(3LL * block, std::min(std::llround(0.25 * rate), 12000LL));
    const long long blocks = std::max<long long>(1, (wanted + block - 1) / block);
    p.frames = blocks * block;
    // Capped since change frames are drawn as int32.
    const auto last = static_cast<int32_t>(std::min<long long>(p.frames - 1, INT32_MAX));
    for (int32_t pin : l.streamInputs) {
        p.streams[pin] = randomStreamValue(r, l.streamDefaults.at(pin));
        // Stream changes start at frame 1, as frame 0 already holds the start value drawn above.
        for (int32_t k = r.between(0, 6); k > 0; --k)
            p.changes.push_back(Change{r.between(1, std::max(1, last)),
                                       pin,
                                       randomStreamValue(r, l.streamDefaults.at(pin)),
                                       0,
                                       {}});
    }
    for (int32_t pin : l.listInputs)
        for (int32_t k = r.between(0, 4); k > 0; --k)
            p.changes.push_back(
                Change{r.between(0, last), pin, 0, randomChoice(r, l.choices.at(pin)), {}});
    for (int32_t pin : l.textInputs)
        for (int32_t k = r.between(0, 3); k > 0; --k)
            p.changes.push_back(Change{r.between(0, last), pin, 0, 0, randomText(r, textTag)});
    finishPlan(p, r, textTag);
    return p;
}

ProcessPlan planLongLowRate(const PinLayout &l, Random &r, const std::string &textTag) {
    ProcessPlan p;
    p.rate = 1000.0f;
    p.block = 64;
    // 30000 frames rounded up to whole blocks: 469 blocks, 30016 frames.
    p.frames = (30000 + p.block - 1) / p.block * p.block;
    const auto loud = [&r] {
        return static_cast<float>(r.between(100, 1000)) * (r.chance(0.5) ? 1.0f : -1.0f);
    };
    for (int32_t pin : l.streamInputs) {
        p.streams[pin] = loud();
        for (long long second = 1; second < 5; ++second)
            p.changes.push_back(Change{second * 1000, pin, loud(), 0, {}});
        p.changes.push_back(Change{5000, pin, 0.0f, 0, {}});
    }
    const auto last = static_cast<int32_t>(p.frames - 1);
    for (int32_t pin : l.listInputs)
        for (int32_t k = r.between(0, 2); k > 0; --k)
            p.changes.push_back(
                Change{r.between(0, last), pin, 0, randomChoice(r, l.choices.at(pin)), {}});
    for (int32_t pin : l.textInputs)
        if (r.chance(0.5))
            p.changes.push_back(Change{r.between(0, last), pin, 0, 0, randomText(r, textTag)});
    finishPlan(p, r, textTag);
    return p;
}

std::map<int32_t, std::vector<float>> runPlan(const Exports &e, const PinLayout &l,
                                              const ProcessPlan &p, bool sliced) {
    auto instance = makeInstance(e, p.rate, p.block);
    std::map<int32_t, float> streams = p.streams;
    openForRun(*instance, l, p.text);
    std::map<int32_t, std::vector<float>> result;
    for (int32_t pin : l.outputs)
        result[pin].reserve(static_cast<size_t>(p.frames));
    size_t nextChange = 0, nextSlice = 0;
    const std::string how = sliced ? "in the sliced run" : "in the whole-block run";
    for (long long start = 0; start < p.frames; start += p.block) {
        const long long end = start + p.block;
        std::vector<int32_t> cuts{0, p.block};
        // Only changes from nextChange on are looked at: earlier ones were applied in earlier
        // blocks.
        for (size_t c = nextChange; c < p.changes.size() && p.changes[c].frame < end; ++c)
            cuts.push_back(static_cast<int32_t>(p.changes[c].frame - start));
        for (; sliced && nextSlice < p.sliceCuts.size() && p.sliceCuts[nextSlice] < end;
             ++nextSlice)
            cuts.push_back(static_cast<int32_t>(p.sliceCuts[nextSlice] - start));
        std::sort(cuts.begin(), cuts.end());
        // After sort and unique, each neighbouring pair of cuts is one slice; a change or cut at
        // offset 0 merges with the block's own start.
        cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
        // The host's buffers for the block: every stream input sample by
        // sample as the changes make it.
        size_t c = nextChange;
        // The whole block's stream buffers are filled before any process call, with a local change
        // index; only pins in streams take values, so list and text changes pass without effect
        // here.
        for (size_t k = 0; k + 1 < cuts.size(); ++k) {
            for (; c < p.changes.size() && p.changes[c].frame <= start + cuts[k]; ++c)
                if (streams.count(p.changes[c].pin) != 0)
                    streams[p.changes[c].pin] = p.changes[c].stream;
            for (const auto &s : streams) {
                float *buffer = instance->buffer(s.first).data();
                std::fill(buffer + cuts[k], buffer + cuts[k + 1], s.second);
            }
        }
        fillOutputsWithCanary(*instance, l);
        const std::string where = "of the block at frame " + std::to_string(start) + " " + how;
        for (size_t k = 0; k + 1 < cuts.size(); ++k) {
            const int32_t offset = cuts[k], count = cuts[k + 1] - cuts[k];
            // Changes at or before a slice's first frame reach the instance just before that
            // slice, and nextChange moves on for the next block.
            while (nextChange < p.changes.size() && p.changes[nextChange].frame <= start + offset)
                applyChange(*instance, l, p.changes[nextChange++]);
            processSlice(*instance, l, offset, count, where);
        }
        for (int32_t pin : l.outputs) {
            const auto &out = instance->buffer(pin);
            // Each output's whole buffer is appended once per block.
            result[pin].insert(result[pin].end(), out.begin(), out.end());
        }
        checkRecord(*instance, "while processing");
    }
    if (instance->close() != 1)
        fail("the close request does not return 1");
    return result;
}

PlanCut wholePlan(const ProcessPlan &p) {
    PlanCut cut;
    cut.frames = p.frames;
    for (size_t i = 0; i < p.changes.size(); ++i)
        cut.changes.push_back(i);
    for (size_t i = 0; i < p.sliceCuts.size(); ++i)
        cut.slices.push_back(i);
    return cut;
}

// Indexes past the plan's lists and frames past the cut's end are skipped, so a cut read from text
// keeps only what the shortened plan can reach; kept entries follow the cut's own order.
ProcessPlan applyCut(const ProcessPlan &p, const PlanCut &cut) {
    ProcessPlan q = p;
    q.frames = std::min(p.frames, cut.frames);
    q.changes.clear();
    for (size_t i : cut.changes)
        if (i < p.changes.size() && p.changes[i].frame < q.frames)
            q.changes.push_back(p.changes[i]);
    q.sliceCuts.clear();
    for (size_t i : cut.slices)
        if (i < p.sliceCuts.size() && p.sliceCuts[i] < q.frames)
            q.sliceCuts.push_back(p.sliceCuts[i]);
    return q;
}

namespace {

std::string indexList(const std::vector<size_t> &indexes) {
    // Runs of consecutive indexes as "a-b".
    std::string text;
    // Runs of consecutive indexes collapse: {0,1,2,5,7,8} gives "0-2,5,7-8", and an empty list
    // gives "".
    for (size_t i = 0; i < indexes.size();) {
        size_t j = i;
        while (j + 1 < indexes.size() && indexes[j + 1] == indexes[j] + 1)
            ++j;
        text += (text.empty() ? "" : ",") + std::to_string(indexes[i]) +
                (j > i ? "-" + std::to_string(indexes[j]) : "");
        i = j + 1;
    }
    return text;
}

bool readIndexList(const std::string &text, size_t limit, std::vector<size_t> &out) {
    out.clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            comma = text.size();
        const std::string item = text.substr(start, comma - start);
        const size_t dash = item.find('-');
        long long first = 0, last = 0;
        std::string ignored;
        // Each item is "N" or "N-M": N lies in 0..limit-1 and M in N..limit-1; for "N" the whole
        // item is read again, so M equals N. Empty text gives an empty list.
        if (!input::parseWhole(item.substr(0, dash), 0, static_cast<long long>(limit) - 1, first,
                               ignored) ||
            !input::parseWhole(dash == std::string::npos ? item.substr(0, dash)
                                                         : item.substr(dash + 1),
                               first, static_cast<long long>(limit) - 1, last, ignored))
            return false;
        for (long long i = first; i <= last; ++i)
            out.push_back(static_cast<size_t>(i));
        start = comma + 1;
    }
    return true;
}

} // namespace

std::string cutText(const PlanCut &cut) {
    return "frames=" + std::to_string(cut.frames) + ";changes=" + indexList(cut.changes) +
           ";slices=" + indexList(cut.slices);
}

bool readCut(const std::string &text, const ProcessPlan &p, PlanCut &cut, std::string &why) {
    const size_t a = text.find(";changes="), b = text.find(";slices=");
    long long frames = 0;
    std::string ignored;
    // 7, 9 and 8 are the lengths of "frames=", ";changes=" and ";slices="; frames must lie between
    // one block and the plan's length and be whole blocks.
    if (text.rfind("frames=", 0) != 0 || a == std::string::npos || b == std::string::npos ||
        b < a || !input::parseWhole(text.substr(7, a - 7), p.block, p.frames, frames, ignored) ||
        frames % p.block != 0 ||
        !readIndexList(text.substr(a + 9, b - a - 9), p.changes.size(), cut.changes) ||
        !readIndexList(text.substr(b + 8), p.sliceCuts.size(), cut.slices)) {
        why = "not a cut of this case's plan (frames=N;changes=LIST;slices=LIST)";
        return false;
    }
    cut.frames = frames;
    return true;
}

} // namespace wl::host::validate
