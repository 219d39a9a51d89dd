// The tool side of the channel (open-existing, set, reset, test, report,
// close, list)
// behind an interface, so that the programs on that side (farcuesend,
// farcuerelay) can be driven by tests and fuzzers with a stand-in for it; and
// the one adapter of it to the real channel.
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
    // Whether the opened event is set, as channel::test reads it; a side that
    // cannot read shows it not set.
    virtual bool test(ChannelHandle) { return false; }
    // The opened event's report, as channel::readReport reads it; a side
    // without reports reads it unknown.
    virtual bool report(ChannelHandle, Report &out) {
        out = Report{};
        return false;
    }
    // The live events with their reports, as listLive gives them; a side that
    // cannot list has none to show.
    virtual bool list(std::vector<LiveEvent> &out) {
        out.clear();
        return false;
    }
};

// The real channel behind `Side` (ToolSide or an interface derived from it,
// whose other operations the program adds).
template <class Side = ToolSide> class SystemSide : public Side {
  public:
    ChannelHandle openExisting(const char *objectName) final {
        return channel::openExisting(objectName);
    }
    bool set(ChannelHandle handle) final { return channel::set(handle); }
    bool reset(ChannelHandle handle) final { return channel::reset(handle); }
    bool test(ChannelHandle handle) final { return channel::test(handle); }
    bool report(ChannelHandle handle, Report &out) final { return readReport(handle, out); }
    void close(ChannelHandle handle) final { channel::close(handle); }
    bool list(std::vector<LiveEvent> &out) final { return listLive(out); }
};

} // namespace wl::channel
