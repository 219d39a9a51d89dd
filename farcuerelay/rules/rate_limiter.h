// A rate limit per source address: a token bucket each, refilled at `rate`
// messages a second up to one second's worth. The relay remembers a bounded
// number of sources; the one heard from longest ago is forgotten first.
//
// All sources together get at most `total` a second: when many send at once,
// each bucket refills at a fair share of it (the total over the sources heard
// in the last second or two), so a sender well within its share loses nothing
// however many others flood.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "farcuerelay/rules/allow_list.h"

namespace wl::relay {

class RateLimiter {
  public:
    // `totalPerSecond` 0: no total.
    RateLimiter(double ratePerSecond, size_t maxSources, double totalPerSecond = 0);

    // Whether a packet from `source` may be read at `now` (monotonic
    // seconds): the source has at least one message's worth left.
    bool admits(const AddressBytes &source, double now);
    // Takes `messages` from the source's bucket (it may go below zero, which
    // the next admits() pays back).
    void charge(const AddressBytes &source, size_t messages);

    size_t sources() const { return order_.size(); }

  private:
    struct Bucket {
        double tokens;
        double refilled; // when the tokens were last brought up to date
        std::list<AddressBytes>::iterator place;
        uint64_t second; // the last counting second it was heard in
    };
    struct Hash {
        size_t operator()(const AddressBytes &a) const;
    };
    Bucket &bucket(const AddressBytes &source, double now);
    // Each source's rate now: --rate, or its share of the total.
    double rateNow() const;

    double rate_;
    size_t maxSources_;
    double total_;
    // Sources heard in this counting second and in the one before.
    uint64_t second_ = 0;
    double secondStart_ = -1;
    size_t heardNow_ = 0, heardBefore_ = 0;
    // What forgotten sources left unpaid (0 or less), paid back at the
    // total's rate; newcomers wait while it is owed (see bucket()).
    double newcomers_ = 0;
    double newcomersRefilled_ = -1;
    // Most recently heard first.
    std::list<AddressBytes> order_;
    std::unordered_map<AddressBytes, Bucket, Hash> buckets_;
};

} // namespace wl::relay
