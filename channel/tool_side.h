// The tool side of the channel (open-existing, set, reset, test, report,
// close, list, follow) behind an interface, so that the programs on that side (farcuesend,
// farcuerelay) can be driven by tests and fuzzers with a stand-in for it; and
// the one adapter of it to the real channel.
#pragma once

#include <memory>
#include <vector>

#include "channel/event_channel.h"
#include "channel/live_follow.h"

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
    // A follower of the live events for a watcher that looks again and
    // again; by default one that lists at every look.
    virtual std::unique_ptr<LiveFollow> follow(const FollowLimits &limits);
};

// Follows by listing at every look: for sides whose listing costs little
// (the stand-ins of tests).
class ListingFollow final : public LiveFollow {
  public:
    explicit ListingFollow(ToolSide &side) : side_(side) {}
    bool look(double, std::vector<LiveEvent> &out) override { return side_.list(out); }

  private:
    ToolSide &side_;
};

inline std::unique_ptr<LiveFollow> ToolSide::follow(const FollowLimits &) {
    return std::make_unique<ListingFollow>(*this);
}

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
    std::unique_ptr<LiveFollow> follow(const FollowLimits &limits) final {
        return followLive(limits);
    }
};

} // namespace wl::channel
