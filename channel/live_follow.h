// Following the caller's live events over time, for a watcher that looks
// again and again (the relay's live watch): instead of listing every look,
// which reads everything that lies in the places the channel uses (on Linux
// a folder every local user may fill), the follower learns of channels that
// come and go from the system's change notifications and reads the state and
// report of those it knows through their own mapped words. A full listing
// comes only at the start, when the notifications overflow, and now and then
// as a safety net; what is costly is bounded by FollowLimits.
//
// It only reads, as listLive does: it never creates, holds or changes an
// event, nor removes a dead one, and it keeps no event alive: an event ends
// with the last handle of the programs that use it, followed or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "channel/event_channel.h"

namespace wl::channel {

// What following may cost whatever others do in the places it reads. The
// relay sets them (farcuerelay/limits.h says why these figures).
struct FollowLimits {
    // Notifications read in one look; the rest wait in the system's queue
    // for the next look, or overflow it (then a full listing catches up).
    size_t bytesPerLook = 64 * 1024;
    // Names with the user's prefix that one look examines (each costs a few
    // system calls); the rest wait as above.
    size_t checksPerLook = 64;
    // Full listings take at most this share of the time: after one that
    // took T, the next comes no sooner than T / share later.
    double listingShare = 0.05;
    // A full listing at least this often (seconds), whatever the
    // notifications say: what they cannot tell (a place that appeared, a
    // channel a racing opener revived) shows then.
    double safetyNetSeconds = 30.0;
    // Each known channel is checked for a live holder this often (seconds):
    // a killed holder leaves its file behind without any notification.
    double livenessSeconds = 1.0;
    // The holders' slots of each known report are read this often (seconds):
    // they change seldom, and reading them costs more than the rest of a
    // look. State and takes are read at every look.
    double holdersSeconds = 0.1;
};

// What the follower did, for benchmarks and tests.
struct FollowCounts {
    uint64_t listings = 0;      // full listings
    uint64_t overflows = 0;     // the notifications overflowed (or could not be had)
    uint64_t notifications = 0; // read, whoever's
    uint64_t checks = 0;        // names with the user's prefix examined
};

class LiveFollow {
  public:
    virtual ~LiveFollow() = default;
    // One look at `now` (monotonic seconds): the live events, sorted by
    // name, each name once, with their state and report, as listLive gives
    // them. False when the picture is incomplete (more than kListLimit, or
    // the places could not be read at all).
    virtual bool look(double now, std::vector<LiveEvent> &out) = 0;
    virtual FollowCounts counts() const { return {}; }
};

// The system's follower for the caller's events. Where the notifications
// cannot be had, it lists at every look that its listing share allows.
std::unique_ptr<LiveFollow> followLive(const FollowLimits &limits);

} // namespace wl::channel
