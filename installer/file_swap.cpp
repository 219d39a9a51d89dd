#include "installer/file_swap.h"

namespace wl::installer {
namespace {

struct Step {
    std::wstring target;
    bool hadOld = false; // TARGET went to TARGET.old
    bool tookNew = false;
};

// Undoes the steps taken, last first; false if one could not be undone.
bool undo(Files &files, std::vector<Step> &steps) {
    bool all = true;
    for (auto s = steps.rbegin(); s != steps.rend(); ++s) {
        if (s->tookNew && !files.rename(s->target, s->target + L".new")) {
            all = false;
            continue; // the new one stays: the old one cannot come back over it
        }
        if (s->hadOld && !files.rename(s->target + L".old", s->target))
            all = false;
    }
    return all;
}

} // namespace

SwapResult swapIn(Files &files, const std::vector<std::wstring> &targets) {
    SwapResult result;
    std::vector<Step> steps;
    for (const std::wstring &target : targets) {
        const std::wstring old = target + L".old";
        bool ok = !files.exists(old) || files.remove(old);
        steps.push_back({target});
        Step &step = steps.back();
        if (ok && files.exists(target)) {
            ok = files.rename(target, old);
            step.hadOld = ok;
        }
        if (ok) {
            ok = files.rename(target + L".new", target);
            step.tookNew = ok;
        }
        if (!ok) {
            result.failed = target;
            result.restored = undo(files, steps);
            return result;
        }
    }
    result.done = true;
    for (const Step &s : steps)
        if (s.hadOld && !files.remove(s.target + L".old"))
            result.leftOver.push_back(s.target + L".old");
    return result;
}

} // namespace wl::installer
