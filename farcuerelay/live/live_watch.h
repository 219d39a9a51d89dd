// The relay's one watch over the live events: a look every kWatchSeconds
// serves everything that shows them (the OSC feedback, the HTTP event
// streams), so that a look is made once however many show it. It looks only
// while one of them needs it, and lets go of what it follows when none has
// for kFollowIdleSeconds.
// No sockets here: watch_timer.h drives it on the relay's thread, tests drive
// it by hand.
//
// A listener (WatchListener, added with add()) is told every look's changes
// while it watches: an event that appeared (Live, with its state and report),
// went (Gone), was set or reset (State), had sets taken by its instances
// (Fired, with how many: also those set and cleared between two looks), or
// whose holders, their modes or whether they run changed (Report). For the
// whole picture (a new client's snapshot) it asks current() and running().
#pragma once

#include <vector>

#include "channel/event_channel.h"
#include "channel/tool_side.h"
#include "farcuerelay/live/watcher.h"

namespace wl::relay {

// Something that shows the live events.
class WatchListener {
  public:
    virtual ~WatchListener() = default;
    // Whether it needs the events looked at now.
    virtual bool watching() const = 0;
    // A look's changes (often none), told only while it watches. `now`:
    // monotonic seconds.
    virtual void changed(const std::vector<WatchChange> &changes, double now) = 0;
};

class LiveWatch {
  public:
    explicit LiveWatch(channel::ToolSide &side);
    LiveWatch(const LiveWatch &) = delete;
    LiveWatch &operator=(const LiveWatch &) = delete;

    // Told in the order added; each is removed before it goes.
    void add(WatchListener &listener);
    void remove(WatchListener &listener);

    // One look when any listener watches, its changes to each that does.
    // With none watching nothing is looked at, and the picture goes stale.
    void tick(double now);
    // The live events, sorted by name: the last look's while they are
    // watched, else a look now (once until the next tick, however many ask).
    // What that look changed is told to nobody: nobody was watching.
    const std::vector<channel::LiveEvent> &current();
    // Whether the instances of each event of current() run, in its order.
    const std::vector<Running> &running() {
        current();
        return watcher_.running();
    }

  private:
    Watcher watcher_;
    double lastTick_ = 0, lastWatched_ = 0;
    std::vector<WatchListener *> listeners_;
    std::vector<WatchListener *> told_; // kept: a tick allocates nothing once warm
    bool stale_ = true;                 // never looked, or not since a tick with none watching
};

} // namespace wl::relay
