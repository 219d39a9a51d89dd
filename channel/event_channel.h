// The named event channel that the module and the tool share: a named,
// manual-reset event. Both deliverables compile this interface; one
// implementation per platform sits behind it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace wl::channel {

// Prefix of every kernel object name, and the buffer that holds a name.
inline constexpr char kNamePrefix[] = "WL_FARCUE_IN_";
inline constexpr size_t kNameCapacity = 128; // at most 127 characters and the NUL

// out = prefix + userName, cut to 127 characters. A null userName counts as empty.
void makeChannelName(const char *userName, char (&out)[kNameCapacity]);

// Opaque; null means "no channel" and every operation accepts it.
struct Channel;
using ChannelHandle = Channel *;

// Module side: joins the event of that name, or creates it not set. Joining
// keeps its state. Null on failure.
ChannelHandle createOrJoin(const char *objectName);
// Tool side: the existing event with the right to set, reset and test it
// only; never creates. Null when absent or refused.
ChannelHandle openExisting(const char *objectName);

// True when the call succeeded.
bool set(ChannelHandle handle);
bool reset(ChannelHandle handle);
// Never blocks. True only when the event is set; a null handle or a failure
// reads as not set.
bool test(ChannelHandle handle);
// Releases the handle; the event disappears once its last handle is closed.
void close(ChannelHandle handle);

// Removes what processes that were killed left of this user's channels whose
// object names start with `objectNamePrefix`: only channels that nobody holds
// any more, never a live one nor anything else under such a name. Nothing to
// do where events are kernel objects, gone with their last handle.
void removeDeadChannels(const char *objectNamePrefix);

// Why no event of the user name `userName` is live after a module was given
// that name, as far as this system tells: the likely reasons, for a user to
// act on.
std::string whyNoneLive(const std::string &userName);

// A live event of the caller's: its name as the user gave it (the object
// name's bytes after kNamePrefix) and whether it is set.
struct LiveEvent {
    std::string name;
    bool set = false;
};
// A listing gives at most this many events: a bound on its time and memory
// whatever lies in the places it reads.
inline constexpr size_t kListLimit = 10000;
// The caller's live events, sorted by name, each name once. Only reads: never
// creates, holds or changes an event, nor removes a dead one. False when more
// than kListLimit were live (`out` then holds the first kListLimit of those
// seen) or the places could not be read at all.
bool listLive(std::vector<LiveEvent> &out);

} // namespace wl::channel
