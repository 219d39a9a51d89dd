// The tool side of the channel (open-existing, set, reset, close) behind an
// interface, so that the programs on that side (farcuesend, farcuerelay) can
// be driven by tests and fuzzers with a stand-in for it.
#pragma once

#include <vector>

#include "channel/event_channel.h"

namespace wl::channel {

class ToolSide {
  public:
    virtual ~ToolSide() = default;
    virtual ChannelHandle openExisting(const char *objectName) = 0;
    virtual bool set(ChannelHandle handle) = 0;
    virtual bool reset(ChannelHandle handle) = 0;
    virtual void close(ChannelHandle handle) = 0;
    // The live events, as listLive gives them; a side that cannot list has
    // none to show.
    virtual bool list(std::vector<LiveEvent> &out) {
        out.clear();
        return false;
    }
};

} // namespace wl::channel
