/*
 * Turns the live watch's changes into OSC feedback, sent both to the fixed targets and to TCP
 * connections that subscribed. changed() is the watch's callback: it appends a full snapshot every
 * kSnapshotSeconds, or after a /farcue/sync, and sendAll() drops any subscriber whose connection
 * refuses a packet. take() handles subscribe, unsubscribe, list and sync. It records the Entrance
 * it is given, which unsubscribe() later uses to release subscriber places.
 */
#include "farcuerelay/live/feedback.h"

#include <algorithm>
#include <cstdint>

namespace wl::relay {
namespace {

osc::Message message(std::string address, std::vector<osc::Argument> arguments) {
    osc::Message m;
    m.address = std::move(address);
    m.arguments = std::move(arguments);
    return m;
}

} // namespace

// Registers with the watch here and removes itself in the destructor, so the watch's callbacks
// stop when it goes.
Feedback::Feedback(LiveWatch &watch, const std::vector<Mapping> &mappings,
                   FeedbackTransport &transport, bool targets)
    : watch_(watch), transport_(transport), targets_(targets) {
    // Each mapping adds an OSC address under its name, read back by stateOf.
    for (const Mapping &m : mappings)
        addressesOf_.emplace(m.name, m.address);
    watch_.add(*this);
}

Feedback::~Feedback() { watch_.remove(*this); }

void Feedback::stateOf(const std::string &name, bool set, std::vector<osc::Message> &out) const {
    out.push_back(message("/farcue/" + name, {osc::Argument::int32(set ? 1 : 0)}));
    const auto range = addressesOf_.equal_range(name);
    for (auto i = range.first; i != range.second; ++i)
        out.push_back(message(i->second, {osc::Argument::float32(set ? 1.0f : 0.0f)}));
}

std::vector<osc::Message> Feedback::snapshot() {
    std::vector<osc::Message> out;
    for (const channel::LiveEvent &event : watch_.current())
        stateOf(event.name, event.set, out);
    return out;
}

void Feedback::sendAll(const std::vector<osc::Message> &messages) {
    osc::Bytes packet;
    for (const osc::Message &m : messages) {
        packet.clear();
        if (!osc::encode(m, packet))
            continue; // a name no OSC string can carry
        // Each message goes out as its own packet, first to the targets, then to every subscriber.
        transport_.toTargets(packet);
        for (auto i = subscribers_.begin(); i != subscribers_.end();) {
            // A connection that refuses the packet is unsubscribed; the post-increment moves i on
            // before the erase invalidates it.
            if (transport_.toConnection(i->first, packet))
                ++i;
            else
                unsubscribe(i++);
        }
    }
}

void Feedback::unsubscribe(std::map<uint64_t, Source>::iterator subscriber) {
    // entrance_ is null until take() has run, and until then no subscriber can exist.
    if (entrance_ != nullptr)
        entrance_->leave(subscriber->second, Place::Subscriber);
    subscribers_.erase(subscriber);
}

void Feedback::changed(const std::vector<WatchChange> &changes, double now) {
    std::vector<osc::Message> out;
    for (const WatchChange &c : changes) {
        // Live and Gone add their notice and then the state; State adds the state alone; Fired and
        // Report skip the state through continue.
        switch (c.kind) {
        case WatchChange::Kind::Live:
            out.push_back(message("/farcue/live", {osc::Argument::string(c.name)}));
            break;
        case WatchChange::Kind::Gone:
            out.push_back(message("/farcue/gone", {osc::Argument::string(c.name)}));
            break;
        case WatchChange::Kind::State:
            break;
        case WatchChange::Kind::Fired:
            // The fired count is clamped to INT32_MAX to fit OSC's int32.
            out.push_back(message("/farcue/fired", {osc::Argument::string(c.name),
                                                    osc::Argument::int32(static_cast<int32_t>(
                                                        std::min<uint32_t>(c.fired, INT32_MAX)))}));
            continue;
        case WatchChange::Kind::Report: // nothing of it goes over OSC
            continue;
        }
        stateOf(c.name, c.set, out);
    }
    // A sync is honoured only once kSyncSeconds have passed since the last one was answered, or
    // when the clock went back (now below askedSent_); otherwise it stays pending for a later
    // look.
    const bool asked = snapshotAsked_ && (now - askedSent_ >= kSyncSeconds || now < askedSent_);
    if (now >= nextSnapshot_ || asked) {
        // The first look's changes are already the whole picture.
        if (nextSnapshot_ >= 0 || asked) {
            const std::vector<osc::Message> all = snapshot();
            out.insert(out.end(), all.begin(), all.end());
        }
        nextSnapshot_ = now + kSnapshotSeconds;
        // A periodic snapshot also answers a pending sync and restarts its spacing.
        if (snapshotAsked_)
            askedSent_ = now;
        snapshotAsked_ = false;
    }
    sendAll(out);
}

bool Feedback::take(const osc::Message &m, const Source &from, Entrance &entrance) {
    const std::string &a = m.address;
    entrance_ = &entrance;
    // Answered only while watching; the sender is charged one per live event, so with 30 live
    // events a sync costs 30.
    if (a == "/farcue/sync") {
        // Sent by a later look, with what it sees; its sender pays for the
        // packets it makes.
        if (watching()) {
            snapshotAsked_ = true;
            entrance.charge(from, watch_.current().size());
        }
        return true;
    }
    // Any other address returns false: it is not handled here.
    if (a != "/farcue/subscribe" && a != "/farcue/unsubscribe" && a != "/farcue/list")
        return false;
    if (from.connection == 0)
        return true; // TCP only: understood, and nothing sent
    if (a == "/farcue/unsubscribe") {
        const auto found = subscribers_.find(from.connection);
        if (found != subscribers_.end())
            unsubscribe(found);
        return true;
    }
    if (a == "/farcue/subscribe") {
        // A second subscribe from the same connection, or one the gate refuses, is accepted
        // silently and nothing is sent.
        if (subscribers_.count(from.connection) > 0 || !entrance.enter(from, Place::Subscriber))
            return true;
        subscribers_.emplace(from.connection, from);
    }
    // A new subscriber starts from the whole picture; a list is that picture
    // as /farcue/state messages, in bundles of a bounded size.
    osc::Bytes packet;
    if (a == "/farcue/subscribe") {
        for (const osc::Message &s : snapshot()) {
            packet.clear();
            // If the connection refuses part of the snapshot, the new subscription is undone at
            // once.
            if (osc::encode(s, packet) && !transport_.toConnection(from.connection, packet)) {
                unsubscribe(subscribers_.find(from.connection));
                break;
            }
        }
        return true;
    }
    // Not watched while nobody needed it: the watch catches up, once a
    // look's time at most however many ask.
    const std::vector<channel::LiveEvent> &live = watch_.current();
    size_t begin = 0;
    // The do-while sends one empty bundle even when there are no live events, so the asker still
    // gets a reply.
    do {
        std::vector<osc::Packet> states;
        // At most kStatesPerBundle states go in each bundle; with a limit of L, 2L+1 events go out
        // in three bundles.
        for (size_t i = begin; i < live.size() && i < begin + kStatesPerBundle; ++i)
            states.push_back(osc::Packet::of(
                message("/farcue/state", {osc::Argument::string(live[i].name),
                                          osc::Argument::int32(live[i].set ? 1 : 0)})));
        packet.clear();
        if (!osc::encode(osc::Packet::bundle(osc::TimeTag::immediately(), std::move(states)),
                         packet) ||
            !transport_.toConnection(from.connection, packet))
            break;
        begin += kStatesPerBundle;
    } while (begin < live.size());
    return true;
}

} // namespace wl::relay
