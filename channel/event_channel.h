// The named event channel that the module and the tool share: a named,
// manual-reset event. Both deliverables compile this interface; one
// implementation per platform sits behind it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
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

// What the instances that hold an event report beside it, in an object of
// its own (the event itself stays as older programs know it): how many hold
// it and in which mode, how many sets they took and how many process calls
// they had. Handles of both sides join that report; only instances count as
// holders, once they say their mode.
enum class HolderMode : uint32_t { unknown = 0, pulsed = 1, continuous = 2 };

struct Report {
    // False when nothing reports: a module older than the report, an object
    // of another version or kind under the report's name. The rest is then 0.
    bool known = false;
    // Sets taken: a Pulsed instance cleared the event and started a pulse, a
    // Continuous one's output turned high. Counts wrap at 2^32; compare them
    // by their difference.
    uint32_t takes = 0;
    // Process calls with samples, of every instance: advancing, the host's
    // audio runs.
    uint32_t calls = 0;
    // Instances holding the event now, and of them those in each mode (a
    // holder that has just joined may be in neither yet).
    uint32_t holders = 0;
    uint32_t pulsed = 0;
    uint32_t continuous = 0;
};

// Reads the report of an open event. False (and `out` unknown) when there
// is none to read; a handle opened before the report was made looks for it
// again.
bool readReport(ChannelHandle handle, Report &out);

// Module side (a handle from createOrJoin): counts the caller as an instance
// holding the event, in `mode`; called again, only the mode changes. Holders
// that end without closing (a killed host) stop counting by themselves. False
// when there is no report, or no room in it for another holder.
bool hold(ChannelHandle handle, HolderMode mode);

// The words that an instance's process routine counts in: relaxed atomic
// increments on memory mapped when the handle was opened, no call into the
// system. Without a report (for a tool's handle, or a null one) they are
// words of the handle's own (or of the process), which nobody reads.
struct Counters {
    std::atomic<uint32_t> *takes;
    std::atomic<uint32_t> *calls;
    void countTake() const { takes->fetch_add(1, std::memory_order_relaxed); }
    void countCall() const { calls->fetch_add(1, std::memory_order_relaxed); }
};
Counters counters(ChannelHandle handle);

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
// name's bytes after kNamePrefix), whether it is set, and its report.
struct LiveEvent {
    LiveEvent() = default;
    // Programs and stand-ins that know no report leave it unknown.
    LiveEvent(std::string userName, bool isSet, const Report &itsReport = Report{})
        : name(std::move(userName)), set(isSet), report(itsReport) {}

    std::string name;
    bool set = false;
    Report report;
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
