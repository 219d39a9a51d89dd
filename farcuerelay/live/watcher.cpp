#include "farcuerelay/live/watcher.h"

namespace wl::relay {
namespace {

bool sameHolders(const channel::Report &a, const channel::Report &b) {
    return a.known == b.known && a.holders == b.holders && a.pulsed == b.pulsed &&
           a.continuous == b.continuous;
}

} // namespace

std::vector<WatchChange> Watcher::look(double now) {
    std::vector<WatchChange> changes;
    if (!follow_)
        follow_ = side_.follow(limits_);
    // A picture cut at its bound is still what there is to show; one that
    // read nothing at all would make every event look gone.
    if (!follow_->look(now, next_) && next_.empty() && looked_)
        return changes;
    looked_ = true;
    nextRunning_.resize(next_.size());
    nextWatches_.resize(next_.size());
    // Both sorted by name: one merge.
    size_t a = 0, b = 0;
    while (a < live_.size() || b < next_.size()) {
        const bool fromOld =
            b == next_.size() || (a < live_.size() && live_[a].name < next_[b].name);
        const bool fromNew =
            a == live_.size() || (b < next_.size() && next_[b].name < live_[a].name);
        if (fromOld) {
            changes.push_back({WatchChange::Kind::Gone, live_[a++].name, false});
            continue;
        }
        const channel::LiveEvent &event = next_[b];
        channel::RunningWatch &watch = nextWatches_[b];
        watch = fromNew ? channel::RunningWatch{} : watches_[a];
        watch.look(event.report, now);
        const Running running = watch.state(now);
        nextRunning_[b] = running;
        auto told = [&](WatchChange::Kind kind, uint32_t fired = 0) {
            changes.push_back({kind, event.name, event.set, event.report, running, fired});
        };
        if (fromNew) {
            told(WatchChange::Kind::Live);
        } else {
            const channel::LiveEvent &before = live_[a];
            if (before.set != event.set)
                told(WatchChange::Kind::State);
            // Counts wrap: their difference tells. One that went back is a
            // report made anew (its instances left and others came): no take.
            const auto taken = static_cast<int32_t>(event.report.takes - before.report.takes);
            if (before.report.known && event.report.known && taken > 0)
                told(WatchChange::Kind::Fired, static_cast<uint32_t>(taken));
            if (!sameHolders(before.report, event.report) || running_[a] != running)
                told(WatchChange::Kind::Report);
            ++a;
        }
        ++b;
    }
    live_.swap(next_);
    running_.swap(nextRunning_);
    watches_.swap(nextWatches_);
    return changes;
}

} // namespace wl::relay
