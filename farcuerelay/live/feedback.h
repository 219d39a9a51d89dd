// The relay's feedback: what it sends back to control surfaces when a live
// event appears, goes, or is set or reset (by the relay, the patch, a script
// or another surface), so that a surface shows the event, not the finger.
//
// Sent, one OSC message a packet, to every --feedback target (UDP) and every
// TCP connection that subscribed:
//   /farcue/NAME ,i 1|0           the state
//   ADDRESS ,f 1.0|0.0            the same, for every address mapped to NAME
//   /farcue/live ,s NAME          appeared (then its state)
//   /farcue/gone ,s NAME          went (then its state as 0)
//   /farcue/fired ,si NAME N      its instances took N sets since the last
//                                 look (every take, also of a set made and
//                                 cleared between two looks)
// and every state again at start, every kSnapshotSeconds and on /farcue/sync
// (at most once every kSyncSeconds, each sync charged to its sender's rate
// as the messages the snapshot sends).
// /farcue/subscribe and /farcue/unsubscribe come over TCP (a subscription is a
// place its address holds, rules/gate.h); /farcue/list over
// TCP is answered with bundles of /farcue/state ,s NAME ,i 1|0 to that
// connection alone (never over UDP: the answer is larger than the request).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "farcuerelay/live/live_watch.h"
#include "farcuerelay/relay.h"
#include "farcuerelay/rules/address_rules.h"
#include "osc/packet.h"

namespace wl::relay {

// UDP loses packets: the whole picture again this often (seconds).
inline constexpr double kSnapshotSeconds = 5.0;
// A snapshot asked for is sent this long after the last one asked for at
// the soonest: a 20-byte /farcue/sync makes a packet per event to every
// target.
inline constexpr double kSyncSeconds = 1.0;
// /farcue/state messages in one bundle of a /farcue/list answer.
inline constexpr size_t kStatesPerBundle = 200;

// Where feedback goes; the network side implements it.
class FeedbackTransport {
  public:
    virtual ~FeedbackTransport() = default;
    // One packet to every --feedback target.
    virtual void toTargets(const osc::Bytes &packet) = 0;
    // One packet to a TCP connection; false when it is gone or was dropped
    // for not reading.
    virtual bool toConnection(uint64_t connection, const osc::Bytes &packet) = 0;
};

class Feedback final : public ControlMessages, public WatchListener {
  public:
    // `targets`: whether there are --feedback targets; without them, the
    // events are watched only while a connection subscribes. Listens to
    // `watch` until it goes.
    Feedback(LiveWatch &watch, const std::vector<Mapping> &mappings, FeedbackTransport &transport,
             bool targets);
    ~Feedback() override;
    Feedback(const Feedback &) = delete;
    Feedback &operator=(const Feedback &) = delete;

    // The requests above; true when `message` was one of them.
    bool take(const osc::Message &message, const Source &from, Entrance &entrance) override;

    size_t subscribers() const { return subscribers_.size(); }

    // A look's changes: sends them, and the snapshot when due.
    bool watching() const override { return targets_ || !subscribers_.empty(); }
    void changed(const std::vector<WatchChange> &changes, double now) override;

  private:
    void stateOf(const std::string &name, bool set, std::vector<osc::Message> &out) const;
    void sendAll(const std::vector<osc::Message> &messages);
    std::vector<osc::Message> snapshot();
    void unsubscribe(std::map<uint64_t, Source>::iterator subscriber);

    LiveWatch &watch_;
    std::multimap<std::string, std::string> addressesOf_; // name -> mapped addresses
    FeedbackTransport &transport_;
    bool targets_;
    std::map<uint64_t, Source> subscribers_; // by connection
    Entrance *entrance_ = nullptr;           // where their places were taken
    double nextSnapshot_ = -1;
    bool snapshotAsked_ = false;
    double askedSent_ = -1e300; // when the last snapshot asked for went
};

} // namespace wl::relay
