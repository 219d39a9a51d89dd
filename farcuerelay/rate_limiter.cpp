/*
 * Keeps one token bucket per source address in `buckets_`, and keeps `order_` listing sources from
 * most to least recently heard. Each `Bucket` stores its own list position, so bucket() can refill
 * it and move it to the front in constant time. A new source that finds the map full evicts the
 * list's tail first. admits() only reads the refilled count, while charge() subtracts and never
 * refills.
 */
#include "farcuerelay/rate_limiter.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace wl::relay {

// The limit is raised to at least 1, so the eviction below always makes room.
RateLimiter::RateLimiter(double ratePerSecond, size_t maxSources)
    : rate_(ratePerSecond), maxSources_(maxSources < 1 ? 1 : maxSources) {}

size_t RateLimiter::Hash::operator()(const AddressBytes &a) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char *>(a.data()), a.size()));
}

RateLimiter::Bucket &RateLimiter::bucket(const AddressBytes &source, double now) {
    auto found = buckets_.find(source);
    if (found != buckets_.end()) {
        Bucket &b = found->second;
        // splice relinks the node without copying it, so `b.place` stays valid.
        order_.splice(order_.begin(), order_, b.place);
        if (now > b.refilled)
            b.tokens = std::min(rate_, b.tokens + (now - b.refilled) * rate_);
        // A clock that reads earlier than `refilled` neither refills nor moves `refilled` back.
        b.refilled = std::max(b.refilled, now);
        return b;
    }
    if (buckets_.size() >= maxSources_) {
        buckets_.erase(order_.back());
        order_.pop_back();
    }
    order_.push_front(source);
    return buckets_.emplace(source, Bucket{rate_, now, order_.begin()}).first->second;
}

bool RateLimiter::admits(const AddressBytes &source, double now) {
    return bucket(source, now).tokens >= 1.0;
}

void RateLimiter::charge(const AddressBytes &source, size_t messages) {
    auto found = buckets_.find(source);
    if (found != buckets_.end())
        found->second.tokens -= static_cast<double>(messages);
}

} // namespace wl::relay
