// A channel held from the test's side, as the tool, a module instance or
// another program would hold it.
#pragma once

#include <string>

#include "channel/event_channel.h"

namespace wl::test {

// "WL_FARCUE_IN_" and the user name, cut as the channel cuts it.
std::string channelObjectName(const std::string &userName);

// Whether a channel of that user name exists (the tool could open it).
bool channelExists(const std::string &userName);

// Create-or-join on construction, close on destruction.
class HeldChannel {
  public:
    explicit HeldChannel(const std::string &userName);
    ~HeldChannel();
    HeldChannel(const HeldChannel &) = delete;
    HeldChannel &operator=(const HeldChannel &) = delete;

    bool set() { return wl::channel::set(handle); }
    bool reset() { return wl::channel::reset(handle); }
    bool isSet() { return wl::channel::test(handle); }

    wl::channel::ChannelHandle handle;
};

} // namespace wl::test
