#include "farcuerelay/rules/rate_limiter.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace wl::relay {
namespace {

// The part of the total that addresses the relay does not know yet may be
// let read together: enough for a few hundred newcomers a second, while a
// flood from ever new addresses leaves the known senders the rest.
constexpr double kNewcomersPart = 0.1;

} // namespace

RateLimiter::RateLimiter(double ratePerSecond, size_t maxSources, double totalPerSecond)
    : rate_(ratePerSecond), maxSources_(maxSources < 1 ? 1 : maxSources), total_(totalPerSecond),
      newcomers_(totalPerSecond * kNewcomersPart) {}

size_t RateLimiter::Hash::operator()(const AddressBytes &a) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char *>(a.data()), a.size()));
}

void RateLimiter::count(double now) {
    if (secondStart_ >= 0 && now >= secondStart_ && now - secondStart_ < 1.0)
        return;
    const bool next = secondStart_ >= 0 && now >= secondStart_ && now - secondStart_ < 2.0;
    // The share of a busy network for the second to come: what the quiet
    // ones (below an equal share) left, split between the busy ones.
    busyShare_ = 0;
    networksAtShare_ = 0;
    if (next && total_ > 0 && networksNow_ > 0) {
        const double equal = total_ / static_cast<double>(networksNow_);
        double quietUse = 0;
        size_t busy = 0;
        for (auto &entry : networks_) {
            const Network &n = entry.second;
            if (n.second != second_ || n.heardNow == 0)
                continue;
            if (n.usedNow < equal)
                quietUse += n.usedNow;
            else
                ++busy;
        }
        busyShare_ = busy > 0 ? (total_ - quietUse) / static_cast<double>(busy) : total_;
        networksAtShare_ = networksNow_;
    }
    networksBefore_ = next ? networksNow_ : 0;
    networksNow_ = 0;
    ++second_;
    secondStart_ = now;
}

void RateLimiter::bringUp(Network &n) const {
    if (n.second == second_)
        return;
    const bool last = n.second + 1 == second_;
    n.heardBefore = last ? n.heardNow : 0;
    n.usedBefore = last ? n.usedNow : 0;
    n.heardNow = 0;
    n.usedNow = 0;
    n.second = second_;
}

double RateLimiter::rateIn(const Network &n) const {
    if (total_ <= 0)
        return rate_;
    const size_t networks = std::max<size_t>({networksNow_, networksBefore_, 1});
    double share = total_ / static_cast<double>(networks);
    // More networks than when the busy share was worked out: equal shares
    // until the next second, so newcomers never take more than the total.
    if (networksAtShare_ > 0 && networksNow_ <= networksAtShare_)
        share = std::max(share, busyShare_);
    const size_t senders = std::max<size_t>({n.heardNow, n.heardBefore, 1});
    return std::min(rate_, share / static_cast<double>(senders));
}

void RateLimiter::file(Bucket &b) {
    // In good standing: read before, and within its rate since.
    const bool owing = !b.proven || b.tokens < 0;
    std::list<AddressBytes> &to = owing ? owing_ : good_;
    to.splice(to.begin(), b.owing ? owing_ : good_, b.place);
    b.owing = owing;
}

void RateLimiter::forgetOne() {
    // A flood first: a sender in good standing keeps its place.
    std::list<AddressBytes> &from = owing_.empty() ? good_ : owing_;
    const auto gone = buckets_.find(from.back());
    Bucket &b = gone->second;
    // A forgotten source's debt is not forgiven: the newcomers pay it.
    if (total_ > 0 && b.tokens < 0)
        newcomers_ += b.tokens;
    if (--b.network->members == 0) {
        const AddressBytes network = networkOf(gone->first);
        bringUp(*b.network);
        if (b.network->heardNow > 0)
            --networksNow_; // no longer counted: its members are gone
        networks_.erase(network);
    }
    from.pop_back();
    buckets_.erase(gone);
}

RateLimiter::Bucket &RateLimiter::bucket(const AddressBytes &source, double now) {
    count(now);
    auto found = buckets_.find(source);
    const bool fresh = found == buckets_.end();
    if (fresh) {
        if (buckets_.size() >= maxSources_)
            forgetOne();
        Network &n = networks_[networkOf(source)];
        ++n.members;
        good_.push_front(source);
        found = buckets_.emplace(source, Bucket{0, now, good_.begin(), false, false, false, 0, &n})
                    .first;
    }
    Bucket &b = found->second;
    Network &n = *b.network;
    bringUp(n);
    if (b.second != second_) {
        if (n.heardNow++ == 0)
            ++networksNow_;
        b.second = second_;
    }
    const double rate = rateIn(n);
    if (fresh) {
        // A newcomer's first bucket comes out of one credit for all of them,
        // which its first packet pays whole (a bundle of 64 on one message's
        // worth), and which the debts of forgotten sources draw on: however
        // many new addresses arrive, or come back forgotten, what they are
        // let read together stays within the total.
        const double credit = total_ * kNewcomersPart;
        if (total_ > 0 && newcomersRefilled_ >= 0 && now > newcomersRefilled_)
            newcomers_ = std::min(credit, newcomers_ + (now - newcomersRefilled_) * credit);
        newcomersRefilled_ = std::max(newcomersRefilled_, now);
        b.granted = total_ > 0 && newcomers_ >= 1;
        b.tokens = total_ <= 0 || b.granted ? rate : 0;
    } else if (now > b.refilled) {
        b.tokens = std::min(rate, b.tokens + (now - b.refilled) * rate);
    }
    b.refilled = std::max(b.refilled, now);
    file(b);
    return b;
}

void RateLimiter::oweNewcomers(double messages) {
    // What newcomers' first packets cost is owed a second's credit at most:
    // a burst of new senders (a show's surfaces all starting at once) makes
    // the next ones wait a second or two, never longer. What forgotten
    // sources owe (a flood's) is owed whole.
    const double floor = std::min(newcomers_, -total_ * kNewcomersPart);
    newcomers_ = std::max(newcomers_ - messages, floor);
}

bool RateLimiter::admits(const AddressBytes &source, double now) {
    Bucket &b = bucket(source, now);
    if (b.tokens < 1.0)
        return false;
    if (!b.proven) {
        b.proven = true;
        file(b);
    }
    return true;
}

void RateLimiter::charge(const AddressBytes &source, size_t messages) {
    auto found = buckets_.find(source);
    if (found == buckets_.end())
        return;
    Bucket &b = found->second;
    b.tokens -= static_cast<double>(messages);
    if (b.granted) {
        oweNewcomers(static_cast<double>(messages));
        b.granted = false;
    }
    bringUp(*b.network);
    b.network->usedNow += static_cast<double>(messages);
    if (b.tokens < 0 && !b.owing)
        file(b);
}

} // namespace wl::relay
