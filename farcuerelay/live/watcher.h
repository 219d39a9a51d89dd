// Watching the live events: each look asks the channel's follower for the
// events now (it follows changes rather than listing the places afresh, see
// channel/live_follow.h) and tells what changed since the last look. The
// relay has one, in its LiveWatch, for everything that shows the events.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "channel/event_channel.h"
#include "channel/live_follow.h"
#include "channel/running_watch.h"
#include "channel/tool_side.h"

namespace wl::relay {

// How often the relay looks (seconds): quick enough that a light follows its
// event within a frame or two of a surface's screen, slow enough to cost
// little (see the benchmark).
inline constexpr double kWatchSeconds = 0.02;

using Running = channel::RunningWatch::State;

struct WatchChange {
    enum class Kind {
        Live,   // appeared (the first look: every event), with its state
        Gone,   // no longer live
        State,  // still live, set or reset since
        Fired,  // still live, and its instances took `fired` sets since the last look
        Report, // still live, and its holders, their modes or whether they run changed
    };
    Kind kind;
    std::string name;
    bool set; // the state now; false for a gone event
    // The event's report and whether its instances run, as of this look
    // (unknown for a gone event).
    channel::Report report = {};
    Running running = Running::unknown;
    // Fired: the takes counted since the last look (at least 1). Sets taken
    // between two looks, even those set and cleared within them, count.
    uint32_t fired = 0;
};

class Watcher {
  public:
    explicit Watcher(channel::ToolSide &side, const channel::FollowLimits &limits = {})
        : side_(side), limits_(limits) {}

    // Looks at the events at `now` (monotonic seconds); the changes since
    // the last look, in name order (for one event: its state before its
    // takes before its report). A look that cannot read changes nothing.
    std::vector<WatchChange> look(double now);
    // What the last look saw, sorted by name, and whether the instances of
    // each run (the same order).
    const std::vector<channel::LiveEvent> &live() const { return live_; }
    const std::vector<Running> &running() const { return running_; }
    // Lets go of what following holds between looks (the notifications);
    // the next look starts afresh, telling only what changed.
    void pause() { follow_.reset(); }

  private:
    channel::ToolSide &side_;
    const channel::FollowLimits limits_;
    std::unique_ptr<channel::LiveFollow> follow_;
    std::vector<channel::LiveEvent> live_;
    std::vector<Running> running_;
    std::vector<channel::RunningWatch> watches_;
    // Kept: a look allocates nothing once warm.
    std::vector<channel::LiveEvent> next_;
    std::vector<Running> nextRunning_;
    std::vector<channel::RunningWatch> nextWatches_;
    bool looked_ = false;
};

} // namespace wl::relay
