#include "farcuerelay/rules/rate_limiter.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace wl::relay {

RateLimiter::RateLimiter(double ratePerSecond, size_t maxSources, double totalPerSecond)
    : rate_(ratePerSecond), maxSources_(maxSources < 1 ? 1 : maxSources), total_(totalPerSecond) {}

double RateLimiter::rateNow() const {
    const size_t senders = std::max<size_t>({heardNow_, heardBefore_, 1});
    return total_ > 0 ? std::min(rate_, total_ / static_cast<double>(senders)) : rate_;
}

size_t RateLimiter::Hash::operator()(const AddressBytes &a) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char *>(a.data()), a.size()));
}

RateLimiter::Bucket &RateLimiter::bucket(const AddressBytes &source, double now) {
    if (secondStart_ < 0 || now < secondStart_ || now - secondStart_ >= 1.0) {
        heardBefore_ = secondStart_ >= 0 && now - secondStart_ < 2.0 ? heardNow_ : 0;
        heardNow_ = 0;
        ++second_;
        secondStart_ = now;
    }
    auto found = buckets_.find(source);
    if (found != buckets_.end()) {
        Bucket &b = found->second;
        order_.splice(order_.begin(), order_, b.place);
        if (b.second != second_) {
            b.second = second_;
            ++heardNow_;
        }
        const double rate = rateNow();
        if (now > b.refilled)
            b.tokens = std::min(rate, b.tokens + (now - b.refilled) * rate);
        b.refilled = std::max(b.refilled, now);
        return b;
    }
    if (buckets_.size() >= maxSources_) {
        // A forgotten source's debt is not forgiven: the newcomers pay it.
        const auto gone = buckets_.find(order_.back());
        if (total_ > 0 && gone->second.tokens < 0)
            newcomers_ += gone->second.tokens;
        buckets_.erase(gone);
        order_.pop_back();
    }
    order_.push_front(source);
    ++heardNow_;
    double tokens = rateNow();
    if (total_ > 0) {
        // Newcomers start with a full bucket only while the forgotten ones'
        // debts, refilled at the total's rate, are paid: a flood from more
        // addresses than the relay remembers (each forgotten and back with a
        // full bucket), or from ever new ones, gets no more than the total.
        if (newcomersRefilled_ >= 0 && now > newcomersRefilled_)
            newcomers_ = std::min(0.0, newcomers_ + (now - newcomersRefilled_) * total_);
        newcomersRefilled_ = std::max(newcomersRefilled_, now);
        if (newcomers_ < 0)
            tokens = 0;
    }
    return buckets_.emplace(source, Bucket{tokens, now, order_.begin(), second_}).first->second;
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
