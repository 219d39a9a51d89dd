// A rate limit per source address: a token bucket each, refilled at `rate`
// messages a second up to one second's worth. The relay remembers a bounded
// number of sources; when it must forget one, it forgets a source that is
// not in good standing (in debt, or never read: a flood, or a newcomer that
// waits) before one that is, and the one heard from longest ago among them,
// so a well-behaved sender keeps its place however many addresses flood.
//
// All sources together get at most `total` a second, shared fairly: first
// between the networks heard in the last second or two (an IPv4 /24, an IPv6
// /64: networkOf), the part a network leaves unused going to the busy ones,
// then equally between the addresses heard in each network. A sender well
// within its share loses nothing however many addresses of other networks
// flood, and many addresses of one network get no more than one network's
// share.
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

    size_t sources() const { return buckets_.size(); }

  private:
    struct Hash {
        size_t operator()(const AddressBytes &a) const;
    };
    struct Network {
        size_t members = 0;  // its sources remembered
        uint64_t second = 0; // the counting second the counts below are of
        size_t heardNow = 0, heardBefore = 0;
        double usedNow = 0, usedBefore = 0; // messages charged
    };
    struct Bucket {
        double tokens;
        double refilled; // when the tokens were last brought up to date
        std::list<AddressBytes>::iterator place;
        bool owing;      // on owing_ (not proven, or in debt), else on good_
        bool granted;    // started from the newcomers' credit, not yet paid
        bool proven;     // a packet of its was read
        uint64_t second; // the last counting second it was heard in
        Network *network;
    };
    Bucket &bucket(const AddressBytes &source, double now);
    // The counting second at `now`: a new one starts a second after the last.
    void count(double now);
    // Brings a network's counts to the current counting second.
    void bringUp(Network &network) const;
    // A source of `network`'s rate now: --rate, or its share of the total.
    double rateIn(const Network &network) const;
    // Keeps the bucket on the list its standing puts it on, heard just now.
    void file(Bucket &b);
    void forgetOne();
    void oweNewcomers(double messages);

    double rate_;
    size_t maxSources_;
    double total_;
    // The counting seconds: networks heard in this one and the one before,
    // and what a busy network got when the last one closed.
    uint64_t second_ = 0;
    double secondStart_ = -1;
    size_t networksNow_ = 0, networksBefore_ = 0;
    double busyShare_ = 0;
    size_t networksAtShare_ = 0;
    // The newcomers' credit: a part of the total, refilled a second's worth
    // a second, less what forgotten sources left unpaid. A newcomer starts
    // with a full bucket while there is credit, else an empty one.
    double newcomers_;
    double newcomersRefilled_ = -1;
    // Most recently heard first: sources in debt, and the others.
    std::list<AddressBytes> owing_, good_;
    std::unordered_map<AddressBytes, Network, Hash> networks_;
    std::unordered_map<AddressBytes, Bucket, Hash> buckets_;
};

} // namespace wl::relay
