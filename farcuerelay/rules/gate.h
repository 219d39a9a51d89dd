// The one way in: every datagram, TCP frame, HTTP request and connection is
// judged here before the relay reads it, in one order: the allow list, then
// any further check of the source (SourceCheck), then the sender's fair share
// of the rate (for what is read) or its per-address cap on what it holds (for
// a connection, a stream, a subscription, a held bundle), then the total.
// No sockets and no log here: a refusal comes back with its words, and the
// caller logs it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "farcuerelay/rules/allow_list.h"
#include "farcuerelay/rules/rate_limiter.h"
#include "farcuerelay/rules/source.h"

namespace wl::relay {

// What a sender may hold while it lasts, each with a cap per address and a
// total (limits.h).
enum class Place : uint8_t {
    TcpConnection,
    HttpConnection,
    HttpStream,
    Subscriber, // a TCP connection that asked for feedback
    HeldBundle, // a timed bundle waiting for its moment
    HeldBytes,  // the bytes of the held bundles
    OscQueryConnection,
    Confirm, // a confirmed set waiting for a take
};
inline constexpr size_t kPlaceKinds = 8;

// A further look at a source that the allow list lets in (which user of this
// machine sent it, say): asked for every packet and request within the
// sender's rate, and for every connection as it opens (`opening`).
class SourceCheck {
  public:
    virtual ~SourceCheck() = default;
    // Empty when the source may go on; otherwise why not, for the log.
    virtual std::string refusal(const Source &source, bool opening) = 0;
};

struct GateSettings {
    std::vector<Range> allowed; // none: loopback only
    double rate = 0;            // messages a second per source; 0: kDefaultRate
    double totalRate = 0;       // for all sources together; 0: kTotalRate, or rate if more
};

class Gate {
  public:
    explicit Gate(const GateSettings &settings);

    enum class Verdict {
        Admitted,
        Outside,     // in no allowed range
        Spoofed,     // an IPv4-mapped source on an IPv6-only socket
        Checked,     // a SourceCheck refused it
        OverRate,    // the sender has used its share for now
        AddressFull, // the address holds its cap of the place
        Full,        // all senders together hold the total
    };

    // A packet or a request to read: allowed, checked, within the sender's
    // share. Charge what reading it cost with charge().
    Verdict pass(const Source &source, double now);
    void charge(const Source &source, size_t messages);
    // `amount` of a place (one, or bytes): allowed, checked, within the
    // address's cap and the total. Each admitted entry is left once.
    Verdict enter(const Source &source, Place place, size_t amount = 1);
    void leave(const Source &source, Place place, size_t amount = 1);
    size_t held(Place place) const { return total_[static_cast<size_t>(place)]; }

    // One line for the log of why a verdict turned a sender away.
    std::string why(Verdict verdict, Place place = Place::TcpConnection) const;

    // Asked, in the order added, after the allow list; it outlives the
    // gate's use. The relay logs its refusals as "refused: WORDS".
    void addCheck(SourceCheck &check) { checks_.push_back(&check); }

  private:
    struct Hash {
        size_t operator()(const AddressBytes &a) const;
    };
    Verdict allowed(const Source &source) const;
    Verdict checked(const Source &source, bool opening);

    AllowList allow_;
    RateLimiter limiter_;
    std::vector<SourceCheck *> checks_;
    std::string checked_; // the last SourceCheck's words
    std::array<size_t, kPlaceKinds> total_{};
    std::unordered_map<AddressBytes, std::array<size_t, kPlaceKinds>, Hash> byAddress_;
};

} // namespace wl::relay
