// Watching the live events: each look lists them afresh (nothing is held
// between looks) and tells what changed since the last one. The relay has
// one, in its LiveWatch, for everything that shows the events.
#pragma once

#include <string>
#include <vector>

#include "channel/event_channel.h"
#include "channel/tool_side.h"

namespace wl::relay {

// How often the relay looks (seconds): quick enough that a light follows its
// event within a frame or two of a surface's screen, slow enough to cost
// little (see the benchmark).
inline constexpr double kWatchSeconds = 0.02;

struct WatchChange {
    enum class Kind {
        Live,  // appeared (the first look: every event), with its state
        Gone,  // no longer live
        State, // still live, set or reset since
    };
    Kind kind;
    std::string name;
    bool set; // the state now; false for a gone event
};

class Watcher {
  public:
    explicit Watcher(channel::ToolSide &side) : side_(side) {}

    // Lists the events again; the changes since the last look, in name order.
    // A look that cannot list changes nothing.
    std::vector<WatchChange> look();
    // What the last look saw, sorted by name.
    const std::vector<channel::LiveEvent> &live() const { return live_; }

  private:
    channel::ToolSide &side_;
    std::vector<channel::LiveEvent> live_;
    std::vector<channel::LiveEvent> next_; // kept: a look allocates nothing once warm
    bool looked_ = false;
};

} // namespace wl::relay
