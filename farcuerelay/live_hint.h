// What the relay adds to "no such event": the live names that the sender most
// likely meant.
#pragma once

#include <string>
#include <vector>

#include "channel/event_channel.h"
#include "channel/tool_side.h"

namespace wl::relay {

// At most this many names in one hint, so that a line stays a line.
inline constexpr size_t kMaxHintNames = 3;

// "(live: "GO", " go")" for the live names that differ from `name` only by the
// case of ASCII letters or by blanks around it; empty when there are none.
std::string liveHint(const std::string &name, const std::vector<channel::LiveEvent> &live);

// The listing the hints read, looked at again at most every `maxAgeSeconds`:
// a sender that names nothing but missing events costs one listing per
// interval, not one per message. A listing made slow by what lies in the
// shared folder (another user's many files) is spaced further, so that the
// hints take at most kListingShare of the time.
class HintListing {
  public:
    explicit HintListing(double maxAgeSeconds = 0.25) : maxAge_(maxAgeSeconds) {}
    const std::vector<channel::LiveEvent> &at(double nowSeconds, channel::ToolSide &side);

  private:
    double maxAge_;
    double lookedAt_ = -1e300;
    double spacing_ = 0; // the last listing's time over the share
    std::vector<channel::LiveEvent> live_;
};

} // namespace wl::relay
