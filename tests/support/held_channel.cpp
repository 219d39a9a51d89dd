/*
 * Turns user names into channel object names and holds channels from the test's side.
 */
#include "tests/support/held_channel.h"

namespace wl::test {

std::string channelObjectName(const std::string &userName) {
    char name[wl::channel::kNameCapacity];
    wl::channel::makeChannelName(userName.c_str(), name);
    return name;
}

bool channelExists(const std::string &userName) {
    wl::channel::ChannelHandle h = wl::channel::openExisting(channelObjectName(userName).c_str());
    wl::channel::close(h);
    // Only whether opening gave a handle matters; the handle is closed before the answer is
    // returned.
    return h != nullptr;
}

HeldChannel::HeldChannel(const std::string &userName)
    : handle(wl::channel::createOrJoin(channelObjectName(userName).c_str())) {}

HeldChannel::~HeldChannel() { wl::channel::close(handle); }

} // namespace wl::test
