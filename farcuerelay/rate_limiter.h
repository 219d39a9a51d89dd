// A rate limit per source address: a token bucket each, refilled at `rate`
// messages a second up to one second's worth. The relay remembers a bounded
// number of sources; the one heard from longest ago is forgotten first.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>

#include "farcuerelay/allow_list.h"

namespace wl::relay {

class RateLimiter {
  public:
    RateLimiter(double ratePerSecond, size_t maxSources);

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
    };
    struct Hash {
        size_t operator()(const AddressBytes &a) const;
    };
    Bucket &bucket(const AddressBytes &source, double now);

    double rate_;
    size_t maxSources_;
    // Most recently heard first.
    std::list<AddressBytes> order_;
    std::unordered_map<AddressBytes, Bucket, Hash> buckets_;
};

} // namespace wl::relay
