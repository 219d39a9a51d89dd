/*
 * Shrinks a failing processing case by trying ever smaller cuts of its plan through the caller's
 * attempt function and keeping each one that still fails the same kind of way. Shrinker holds
 * references to the caller's cut and failure and overwrites both on every accepted try, so they
 * always name the smallest failing cut found so far. Each pass shortens the run, then thins the
 * changes, then the slice cuts, until a pass gains nothing or the attempts or the deadline run
 * out.
 */
#include "wlhost/validate/plan_shrinker.h"

#include <algorithm>

#include "clock/clock.h"
#include "subprocess/subprocess.h"

namespace wl::host::validate {

namespace {

// A failure's kind: its text without the numbers, which shrinking changes.
std::string kindOf(const std::string &failure) {
    // Every character but a decimal digit is kept, so "left 3 blocks" and "left 12 blocks" are the
    // same kind.
    std::string kind;
    for (char c : failure)
        if (c < '0' || c > '9')
            kind += c;
    return kind;
}

class Shrinker {
  public:
    Shrinker(const ProcessPlan &plan, PlanCut &cut, std::string &failure,
             const std::function<std::string(const PlanCut &)> &attempt, const ShrinkLimits &limits)
        : plan_(plan), cut_(cut), failure_(failure), attempt_(attempt), limits_(limits),
          kind_(kindOf(failure)), deadline_(wl::clock::monotonicSeconds() + limits.seconds) {}

    void run() {
        // All three steps run in every pass; `|| progress` keeps the flag set by any one of them.
        for (bool progress = true; progress && !spent();) {
            progress = shorter();
            progress = fewer(&PlanCut::changes) || progress;
            progress = fewer(&PlanCut::slices) || progress;
        }
    }

  private:
    bool spent() const {
        return attempts_ >= limits_.attempts || wl::clock::monotonicSeconds() > deadline_;
    }

    // Takes the candidate when it fails the same way.
    bool tryCut(PlanCut candidate) {
        if (spent())
            return false;
        // Counted before the run, so a try that passes still uses up an attempt.
        ++attempts_;
        // What lies beyond the end no longer counts.
        const auto beyond = [&](std::vector<size_t> &indexes, auto frameOf) {
            indexes.erase(std::remove_if(indexes.begin(), indexes.end(),
                                         [&](size_t i) { return frameOf(i) >= candidate.frames; }),
                          indexes.end());
        };
        beyond(candidate.changes, [&](size_t i) { return plan_.changes[i].frame; });
        beyond(candidate.slices, [&](size_t i) { return plan_.sliceCuts[i]; });
        const std::string failure = attempt_(candidate);
        // A passing run or a different kind of failure leaves cut_ and failure_ as they were.
        if (failure.empty() || kindOf(failure) != kind_)
            return false;
        cut_ = candidate;
        failure_ = failure;
        return true;
    }

    // Halves the run while it fails, then takes single blocks off its end.
    bool shorter() {
        bool progress = false;
        const long long block = plan_.block;
        while (cut_.frames > block) {
            PlanCut half = cut_;
            // Half, rounded up to whole blocks and never below one: block 64 and 704 frames give
            // 352, rounded to 384.
            half.frames = std::max(block, (cut_.frames / 2 + block - 1) / block * block);
            if (!tryCut(half))
                break;
            progress = true;
        }
        for (int k = 0; k < 8 && cut_.frames > block; ++k) {
            PlanCut less = cut_;
            less.frames -= block;
            if (!tryCut(less))
                break;
            progress = true;
        }
        return progress;
    }

    // Takes away none, then chunks of ever smaller size, of one list.
    bool fewer(std::vector<size_t> PlanCut::*list) {
        if ((cut_.*list).empty())
            return false;
        PlanCut none = cut_;
        (none.*list).clear();
        // Dropping the whole list is tried first; when that still fails the same way, this step is
        // done.
        if (tryCut(none))
            return true;
        bool progress = false;
        // Tries removing each chunk of about 1/parts of the list; after a success parts drops by
        // one (not below 2), else it doubles: 10 items try chunks of 5, then 3, then 2, until
        // parts exceeds the list size.
        for (size_t parts = 2; parts <= (cut_.*list).size() && !spent();) {
            const std::vector<size_t> &items = cut_.*list;
            const size_t chunk = (items.size() + parts - 1) / parts;
            bool removed = false;
            for (size_t start = 0; start < items.size() && !removed; start += chunk) {
                PlanCut without = cut_;
                auto &w = without.*list;
                w.erase(w.begin() + static_cast<long>(start),
                        w.begin() + static_cast<long>(std::min(start + chunk, w.size())));
                removed = tryCut(without);
            }
            if (removed) {
                progress = true;
                parts = std::max<size_t>(2, parts - 1);
            } else {
                parts *= 2;
            }
        }
        return progress;
    }

    const ProcessPlan &plan_;
    PlanCut &cut_;
    std::string &failure_;
    const std::function<std::string(const PlanCut &)> &attempt_;
    ShrinkLimits limits_;
    std::string kind_;
    double deadline_;
    int attempts_ = 0;
};

} // namespace

void shrinkPlan(const ProcessPlan &plan, PlanCut &cut, std::string &failure,
                const std::function<std::string(const PlanCut &)> &attempt,
                const ShrinkLimits &limits) {
    Shrinker(plan, cut, failure, attempt, limits).run();
}

} // namespace wl::host::validate
