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
        // Kept a while: a snapshot asked for meanwhile (a stream that opens,
        // a /farcue/list) reads it at the cost of a look, not a listing.
        if (now - lastWatched_ > kFollowIdleSeconds)
            watcher_.pause();
        return;
    }
    lastWatched_ = now;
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
