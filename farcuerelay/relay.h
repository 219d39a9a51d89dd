// The relay's handling of one packet, with no sockets in it: bounds and the
// sender's rights, decoding, matching, holding timed bundles, carrying out
// the sets and resets on the event channel, the log and the replies. The
// network side (sockets/osc_server.h) feeds it packets; tests and the fuzzer do the same
// with stand-ins for the channel, the clock and the replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "channel/event_channel.h"
#include "channel/tool_side.h"
#include "farcuerelay/live/live_hint.h"
#include "farcuerelay/log/decision_log.h"
#include "farcuerelay/rules/address_rules.h"
#include "farcuerelay/rules/allow_list.h"
#include "farcuerelay/rules/local_users.h"
#include "farcuerelay/rules/rate_limiter.h"
#include "osc/packet.h"

namespace wl::relay {

// The real channel (channel/), opened by the relay for one message and closed
// right after, so the relay never keeps an event alive.
using SystemEventChannel = channel::SystemSide<>;

class Clock {
  public:
    virtual ~Clock() = default;
    // Seconds since 1970 by the system clock (time tags are read against it).
    virtual double systemSeconds() const;
    // Seconds from any fixed start (rate limits).
    virtual double monotonicSeconds() const;
};

// Where a packet came from, and how to answer it.
struct Source {
    AddressBytes address{};
    std::string text;        // for the log: "udp 127.0.0.1:51234"
    uint64_t connection = 0; // the transport's key for a reply (a TCP connection)
    std::string endpoint;    // the transport's key for a reply (a UDP sender)
    unsigned socket = 0;     // and the UDP socket that took the datagram
    bool ipv6Socket = false; // it came on an IPv6-only socket (see AllowList::judge)
    // The sender's port and the relay's end (address, port), by which the
    // system finds the socket that sent (LocalUsers).
    unsigned short port = 0;
    Endpoint local;
};

// Messages that another part of the relay answers (feedback's requests),
// offered before the address rules see them.
class ControlMessages {
  public:
    virtual ~ControlMessages() = default;
    // True when `message` was one of its own and has been dealt with.
    virtual bool take(const osc::Message &message, const Source &from) = 0;
};

class ReplySink {
  public:
    virtual ~ReplySink() = default;
    // One OSC message to the packet's sender, which the transport frames.
    virtual void reply(const Source &to, const osc::Bytes &message) = 0;
};

struct RelaySettings {
    std::vector<std::string> nameGlobs;
    std::vector<Mapping> mappings;
    std::vector<Range> allowed; // none: loopback only
    double rate = 0;            // messages a second per source
    double totalRate = 0;       // for all sources together; 0: kTotalRate, or rate if more
    bool reply = false;
};

// What the relay has seen and done since it started.
struct RelayCounts {
    uint64_t packets = 0; // read (allowed, within the rate)
    uint64_t dropped = 0; // not read: outside --allow or over the rate
    uint64_t malformed = 0;
    uint64_t messages = 0; // messages in the packets read
    uint64_t done = 0;     // sets and resets carried out
    uint64_t noSuchEvent = 0;
    uint64_t failed = 0;
    uint64_t refused = 0;
    uint64_t held = 0;    // messages held for their time
    uint64_t ignored = 0; // releases on press and toggle mappings
};

class Relay {
  public:
    Relay(const RelaySettings &settings, channel::ToolSide &channel, const Clock &clock,
          DecisionLog &log, ReplySink *replies);

    // One whole packet (a datagram, a deframed TCP frame).
    void receive(const uint8_t *data, size_t size, const Source &source);
    // A packet the transport refused before the relay could read it (an
    // oversized datagram, a broken stream): logged as malformed, within the
    // sender's rate.
    void malformed(const Source &source, const std::string &why);
    // Carries out held messages whose time has come, at most
    // kDueMessagesPerTurn of them: call again while nextDue() has passed.
    void runDue();
    // The system-clock second when the next held bundle is due; infinity when
    // none is held.
    double nextDue() const;
    // Seconds until some held bundle is due by either clock; infinity when
    // none is held.
    double secondsToNextDue() const;
    size_t pendingBundles() const { return pending_.size(); }
    size_t heldBytes() const { return heldBytes_; }

    const RelayCounts &counts() const { return counts_; }
    void setControl(ControlMessages *control) { control_ = control; }
    bool allows(const Source &source) const {
        return allow_.allows(source.address, source.ipv6Socket);
    }
    // A sender outside --allow, or a forged one (the TCP side refuses its
    // connection).
    void refuseSender(const Source &source);
    // The check of which user of this machine sent (null: none, any user's
    // programs may send). Not owned.
    void setLocalUsers(LocalUsers *users) { localUsers_ = users; }
    // Refuses a message (`tcp`: a connection) that another user's program on
    // this machine sent: true when it did, with a log line, counted, charged
    // to the sender's rate. Datagrams are checked by receive(); the OSC and
    // OSCQuery TCP sides call this once for each connection they accept (the
    // HTTP side has its token).
    bool refuseOtherUser(const Source &source, bool tcp);
    // A set or reset of one event named outright (by the HTTP side), with an
    // OSC message's checks (--names, the sender's rate), log line and counts.
    // `path`: what the log shows as the address. `hint`: the live names that
    // differ only by case, for "no such event".
    enum class ActResult { Done, NoSuchEvent, NotPermitted, OverRate, Failed };
    ActResult act(const Source &source, const std::string &path, const std::string &name,
                  Action action, std::string &hint);
    // A request turned away before it reached an event (no token, a foreign
    // Host, a bad request): logged as refused, and charged to the sender's
    // rate, so guessing a token is as slow as sending. False when the sender
    // is over its rate.
    bool refuse(const Source &source, const std::string &path, const std::string &why);
    // A request that only reads (the events, their stream), charged as one
    // message. False when the sender is over its rate.
    bool admit(const Source &source);
    bool permits(const std::string &name) const { return rules_.permits(name); }
    // Anything else the transport turns away unread (a connection over the
    // bound, one gone silent), logged as dropped, a few lines a second at most.
    void drop(const Source &source, const std::string &why) { logDrop(source, why); }

  private:
    struct Budget {
        size_t bytes; // what replies to one packet may still take
        // The request's time tag, echoed by each answer when it names a
        // moment: a sender's number that tells its answers from stale ones.
        osc::TimeTag tag;
    };
    // Held encoded, each message after its 4-byte size: a decoded message
    // takes many times its bytes (a T argument, 1 byte, becomes a whole
    // Argument), which thousands of held arguments would multiply.
    struct Pending {
        Source source;
        osc::Bytes messages;
        size_t next = 0; // where the next message to carry out starts
        std::shared_ptr<Budget> budget;
        // Due at the latest by the monotonic clock: a clock stepped back
        // holds no bundle longer than it was meant to wait.
        double monotonicDue = 0;
    };

    void carryOut(const osc::Message &message, const Source &source, Budget &budget);
    void answer(const Source &source, Budget &budget, bool done, const std::string &name,
                const std::string &text);
    // A UDP answer too large to send is logged once per sender a minute.
    void logWithheld(const Source &source);
    void log(const Decision &decision);
    void logMalformed(const Source &source, const std::string &why);
    // Drop lines are limited to a few a second, so a flood cannot flood the log.
    void logDrop(const Source &source, const std::string &why);

    // Kept from packet to packet, so the common case allocates neither:
    // the messages of the packet at hand, and the answer being sized.
    std::vector<std::pair<const osc::Message *, osc::TimeTag>> messages_;
    osc::Message answer_;

    AddressRules rules_;
    AllowList allow_;
    RateLimiter limiter_;
    channel::ToolSide &channel_;
    const Clock &clock_;
    DecisionLog &log_;
    ReplySink *replies_;
    HintListing hints_;
    ControlMessages *control_ = nullptr;
    LocalUsers *localUsers_ = nullptr;
    // By due time (system seconds), then arrival.
    std::map<std::pair<double, uint64_t>, Pending> pending_;
    uint64_t arrivals_ = 0;
    size_t heldBytes_ = 0;
    RelayCounts counts_;
    std::map<AddressBytes, double> withheldLogged_;
    double dropWindow_ = -1;
    unsigned dropLines_ = 0;
    uint64_t dropsUnlogged_ = 0;
};

} // namespace wl::relay
