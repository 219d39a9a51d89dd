#include "farcuerelay/live/live_watch.h"

#include <algorithm>

#include "farcuerelay/limits.h"

namespace wl::relay {

LiveWatch::LiveWatch(channel::ToolSide &side)
    : watcher_(side, channel::FollowLimits{kFollowBytesPerLook, kFollowChecksPerLook, kListingShare,
                                           kSafetyNetSeconds, kLivenessSeconds}) {}

void LiveWatch::add(WatchListener &listener) { listeners_.push_back(&listener); }

void LiveWatch::remove(WatchListener &listener) {
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), &listener),
                     listeners_.end());
}

void LiveWatch::tick(double now) {
    // Who watches is asked before the look: what one listener sends may end
    // another's watching (a stream closed for not reading), not this look's.
    told_.clear();
    for (WatchListener *l : listeners_)
        if (l->watching())
            told_.push_back(l);
    lastTick_ = now;
    if (told_.empty()) {
        stale_ = true;
        watcher_.pause();
        return;
    }
    stale_ = false;
    const std::vector<WatchChange> changes = watcher_.look(now);
    for (WatchListener *l : told_)
        l->changed(changes, now);
}

const std::vector<channel::LiveEvent> &LiveWatch::current() {
    if (stale_) {
        watcher_.look(lastTick_);
        stale_ = false;
    }
    return watcher_.live();
}

} // namespace wl::relay
