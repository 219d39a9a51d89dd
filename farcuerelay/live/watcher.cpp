#include "farcuerelay/live/watcher.h"

namespace wl::relay {

std::vector<WatchChange> Watcher::look() {
    std::vector<WatchChange> changes;
    // A listing cut at its bound is still what there is to show; one that
    // read nothing at all would make every event look gone.
    if (!side_.list(next_) && next_.empty() && looked_)
        return changes;
    looked_ = true;
    // Both sorted by name: one merge.
    size_t a = 0, b = 0;
    while (a < live_.size() || b < next_.size()) {
        const bool fromOld =
            b == next_.size() || (a < live_.size() && live_[a].name < next_[b].name);
        const bool fromNew =
            a == live_.size() || (b < next_.size() && next_[b].name < live_[a].name);
        if (fromOld) {
            changes.push_back({WatchChange::Kind::Gone, live_[a++].name, false});
        } else if (fromNew) {
            changes.push_back({WatchChange::Kind::Live, next_[b].name, next_[b].set});
            ++b;
        } else {
            if (live_[a].set != next_[b].set)
                changes.push_back({WatchChange::Kind::State, next_[b].name, next_[b].set});
            ++a;
            ++b;
        }
    }
    live_.swap(next_);
    return changes;
}

} // namespace wl::relay
