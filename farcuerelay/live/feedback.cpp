#include "farcuerelay/live/feedback.h"

namespace wl::relay {
namespace {

osc::Message message(std::string address, std::vector<osc::Argument> arguments) {
    osc::Message m;
    m.address = std::move(address);
    m.arguments = std::move(arguments);
    return m;
}

} // namespace

Feedback::Feedback(LiveWatch &watch, const std::vector<Mapping> &mappings,
                   FeedbackTransport &transport, bool targets)
    : watch_(watch), transport_(transport), targets_(targets) {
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
        transport_.toTargets(packet);
        for (auto i = subscribers_.begin(); i != subscribers_.end();)
            i = transport_.toConnection(*i, packet) ? std::next(i) : subscribers_.erase(i);
    }
}

void Feedback::changed(const std::vector<WatchChange> &changes, double now) {
    std::vector<osc::Message> out;
    for (const WatchChange &c : changes) {
        if (c.kind == WatchChange::Kind::Live)
            out.push_back(message("/farcue/live", {osc::Argument::string(c.name)}));
        else if (c.kind == WatchChange::Kind::Gone)
            out.push_back(message("/farcue/gone", {osc::Argument::string(c.name)}));
        stateOf(c.name, c.set, out);
    }
    if (now >= nextSnapshot_ || snapshotAsked_) {
        // The first look's changes are already the whole picture.
        if (nextSnapshot_ >= 0 || snapshotAsked_) {
            const std::vector<osc::Message> all = snapshot();
            out.insert(out.end(), all.begin(), all.end());
        }
        nextSnapshot_ = now + kSnapshotSeconds;
        snapshotAsked_ = false;
    }
    sendAll(out);
}

bool Feedback::take(const osc::Message &m, const Source &from) {
    const std::string &a = m.address;
    if (a == "/farcue/sync") {
        snapshotAsked_ = true; // sent by the next look, with what it sees
        return true;
    }
    if (a != "/farcue/subscribe" && a != "/farcue/unsubscribe" && a != "/farcue/list")
        return false;
    if (from.connection == 0)
        return true; // TCP only: understood, and nothing sent
    if (a == "/farcue/unsubscribe") {
        subscribers_.erase(from.connection);
        return true;
    }
    if (a == "/farcue/subscribe" && !subscribers_.insert(from.connection).second)
        return true;
    // A new subscriber starts from the whole picture; a list is that picture
    // as /farcue/state messages, in bundles of a bounded size.
    osc::Bytes packet;
    if (a == "/farcue/subscribe") {
        for (const osc::Message &s : snapshot()) {
            packet.clear();
            if (osc::encode(s, packet) && !transport_.toConnection(from.connection, packet)) {
                subscribers_.erase(from.connection);
                break;
            }
        }
        return true;
    }
    // Not watched while nobody needed it: the watch catches up, once a
    // look's time at most however many ask.
    const std::vector<channel::LiveEvent> &live = watch_.current();
    size_t begin = 0;
    do {
        std::vector<osc::Packet> states;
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
