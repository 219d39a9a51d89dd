/*
 * Implements the gate's checks in a fixed order. First the allow list, then each added
 * SourceCheck, then either the rate limiter (pass) or counters of what each address holds
 * (enter/leave). The counters sit in byAddress_ per address and in total_ for all senders, one
 * slot per Place. Every admitted enter must be matched by a leave of the same amount. why() turns
 * a verdict into words; for Checked it returns the words of the latest check, so it must be called
 * before another pass or enter.
 */
#include "farcuerelay/rules/gate.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "farcuerelay/limits.h"

namespace wl::relay {
namespace {

struct Cap {
    size_t perAddress;
    size_t total;
    // HeldBytes has its own byte wording in why(), so its label is never printed.
    const char *what; // "TCP connections"; "" for bytes
};

// HeldBytes, and any value outside the enum, fall out of the switch to the byte caps. Subscribers
// are limited by the TCP connection total, not a total of their own.
Cap capOf(Place place) {
    switch (place) {
    case Place::TcpConnection:
        return {kMaxTcpConnectionsPerAddress, kMaxTcpConnections, "TCP connections"};
    case Place::HttpConnection:
        return {kMaxHttpConnectionsPerAddress, kMaxHttpConnections, "HTTP connections"};
    case Place::HttpStream:
        return {kMaxHttpStreamsPerAddress, kMaxHttpStreams, "streams"};
    case Place::Subscriber:
        return {kMaxSubscribersPerAddress, kMaxTcpConnections, "subscribers"};
    case Place::HeldBundle:
        return {kMaxPendingBundlesPerAddress, kMaxPendingBundles, "timed bundles held"};
    case Place::OscQueryConnection:
        return {kMaxOscQueryConnectionsPerAddress, kMaxOscQueryConnections, "OSCQuery connections"};
    case Place::Confirm:
        return {kMaxConfirmsPerAddress, kMaxConfirms, "confirmed sets waiting"};
    case Place::HeldBytes:
        break;
    }
    return {kMaxHeldBytesPerAddress, kMaxHeldBytes, ""};
}

// A rate of zero or below means the default.
double rateOf(const GateSettings &s) { return s.rate > 0 ? s.rate : kDefaultRate; }

} // namespace

// Hashes all 16 raw bytes, so mapped IPv4 and IPv6 addresses share one table.
size_t Gate::Hash::operator()(const AddressBytes &a) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char *>(a.data()), a.size()));
}

// With totalRate unset, the total is never below one source's rate. For example, rate 0 resolves
// to kDefaultRate, and the total becomes the larger of kTotalRate and kDefaultRate.
Gate::Gate(const GateSettings &settings)
    : allow_(settings.allowed),
      limiter_(rateOf(settings), kMaxRateSources,
               settings.totalRate > 0 ? settings.totalRate
                                      : std::max(kTotalRate, rateOf(settings))) {}

// Maps the allow list's judgement onto the gate's verdicts.
Gate::Verdict Gate::allowed(const Source &source) const {
    switch (allow_.judge(source.address, source.ipv6Socket)) {
    case Admission::Allowed:
        break;
    case Admission::Outside:
        return Verdict::Outside;
    case Admission::Spoofed:
        return Verdict::Spoofed;
    }
    return Verdict::Admitted;
}

// The first non-empty refusal stops the loop and stays in checked_ for why(). When every check
// admits, checked_ ends up empty.
Gate::Verdict Gate::checked(const Source &source, bool opening) {
    for (SourceCheck *check : checks_) {
        checked_ = check->refusal(source, opening);
        if (!checked_.empty())
            return Verdict::Checked;
    }
    return Verdict::Admitted;
}

Gate::Verdict Gate::pass(const Source &source, double now) {
    const Verdict v = allowed(source);
    if (v != Verdict::Admitted)
        return v;
    if (!limiter_.admits(source.address, now))
        return Verdict::OverRate;
    // After the rate, which a flood meets first: a check may cost a look
    // at the system. A refusal costs the sender a message, as any does.
    if (checked(source, false) != Verdict::Admitted) {
        // A refused packet still uses up one message of the sender's rate, so repeated refused
        // sends run into OverRate.
        limiter_.charge(source.address, 1);
        return Verdict::Checked;
    }
    return Verdict::Admitted;
}

void Gate::charge(const Source &source, size_t messages) {
    limiter_.charge(source.address, messages);
}

Gate::Verdict Gate::enter(const Source &source, Place place, size_t amount) {
    // A connection is judged as it opens; what else a sender holds it asks
    // for in a packet or request that passed already.
    if (place == Place::TcpConnection || place == Place::HttpConnection ||
        place == Place::OscQueryConnection) {
        Verdict v = allowed(source);
        if (v == Verdict::Admitted)
            v = checked(source, true);
        if (v != Verdict::Admitted)
            return v;
    }
    // Each Place value indexes the counter arrays directly, so Place must stay within 0 to
    // kPlaceKinds-1.
    const auto kind = static_cast<size_t>(place);
    const Cap cap = capOf(place);
    const auto found = byAddress_.find(source.address);
    const size_t mine = found == byAddress_.end() ? 0 : found->second[kind];
    // For example, with perAddress 4, mine 3 and amount 2, the sum is 5 > 4, so the result is
    // AddressFull. A refusal counts nothing.
    if (mine + amount > cap.perAddress)
        return Verdict::AddressFull;
    if (total_[kind] + amount > cap.total)
        return Verdict::Full;
    // operator[] creates a zeroed row for an address not seen before.
    byAddress_[source.address][kind] += amount;
    total_[kind] += amount;
    return Verdict::Admitted;
}

void Gate::leave(const Source &source, Place place, size_t amount) {
    const auto kind = static_cast<size_t>(place);
    const auto found = byAddress_.find(source.address);
    if (found == byAddress_.end())
        return;
    std::array<size_t, kPlaceKinds> &mine = found->second;
    // Leaving more than is held clamps to what the address holds, so neither counter wraps. An
    // unknown address is ignored.
    amount = std::min(amount, mine[kind]);
    mine[kind] -= amount;
    total_[kind] -= amount;
    // An address holding nothing is erased, so the map keeps only current holders.
    if (std::all_of(mine.begin(), mine.end(), [](size_t n) { return n == 0; }))
        byAddress_.erase(found);
}

std::string Gate::why(Verdict verdict, Place place) const {
    const Cap cap = capOf(place);
    const auto kind = static_cast<size_t>(place);
    switch (verdict) {
    case Verdict::Admitted:
        return {};
    case Verdict::Outside:
        return "the sender is outside the allowed addresses";
    case Verdict::Spoofed:
        return "spoofed: an IPv4 source cannot arrive on an IPv6 socket";
    case Verdict::Checked:
        return checked_;
    case Verdict::OverRate:
        return "over the rate limit";
    case Verdict::AddressFull:
        if (place == Place::HeldBytes)
            return "held bundles from this address would take more than " +
                   std::to_string(cap.perAddress) + " bytes";
        return "already " + std::to_string(cap.perAddress) + " " + cap.what + " from this address";
    case Verdict::Full:
        break;
    }
    // For Full, the byte message reports the current total rather than the cap alone.
    if (place == Place::HeldBytes)
        return "held bundles already take " + std::to_string(total_[kind]) + " of " +
               std::to_string(cap.total) + " bytes";
    return "already " + std::to_string(cap.total) + " " + cap.what;
}

} // namespace wl::relay
