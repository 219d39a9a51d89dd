// The relay's handling of one packet, with no sockets in it: bounds and the
// sender's rights, decoding, matching, holding timed bundles, carrying out
// the sets and resets on the event channel, the log and the replies. The
// network side (sockets/osc_server.h) feeds it packets; tests and the fuzzer do the same
// with stand-ins for the channel, the clock and the replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "channel/event_channel.h"
#include "channel/set_confirmation.h"
#include "channel/tool_side.h"
#include "farcuerelay/live_hint.h"
#include "farcuerelay/log/decision_log.h"
#include "farcuerelay/rules/address_rules.h"
#include "farcuerelay/rules/gate.h"
#include "farcuerelay/rules/local_users.h"
#include "farcuerelay/rules/source.h"
#include "osc/packet.h"

namespace wl::relay {

// The real channel (channel/), opened by the relay for one message and closed
// right after, so the relay never keeps an event alive (a confirmed set keeps
// it open while it waits, at most its time).
using SystemEventChannel = channel::SystemSide<>;

class Clock {
  public:
    virtual ~Clock() = default;
    // Seconds since 1970 by the system clock (time tags are read against it).
    virtual double systemSeconds() const;
    // Seconds from any fixed start (rate limits).
    virtual double monotonicSeconds() const;
};

// What a part of the relay that answers messages of its own may ask of the
// relay's gate: places a sender holds, and the cost of what it asked.
class Entrance {
  public:
    virtual ~Entrance() = default;
    // A place for `source` (rules/gate.h); false when it was turned away
    // (logged). Each place entered is left once.
    virtual bool enter(const Source &source, Place place) = 0;
    virtual void leave(const Source &source, Place place) = 0;
    // Messages' worth of work a request caused, charged to its sender's rate.
    virtual void charge(const Source &source, size_t messages) = 0;
};

// Messages that another part of the relay answers (feedback's requests),
// offered before the address rules see them.
class ControlMessages {
  public:
    virtual ~ControlMessages() = default;
    // True when `message` was one of its own and has been dealt with; what it
    // holds or costs goes through `entrance`.
    virtual bool take(const osc::Message &message, const Source &from, Entrance &entrance) = 0;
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
    // Answer every message; without it, only those that ask for an answer
    // (request_form.h) and confirmed sets.
    bool reply = false;
};

// Told how a confirmed set ended, on the relay's thread.
using ConfirmAnswer = std::function<void(const channel::ConfirmVerdict &)>;

// What one set, reset or toggle came to.
struct ActOutcome {
    Result result = Result::Done; // Done, Ignored, NoSuchEvent, Failed or Refused
    Action action = Action::Set;  // what was done (a toggle's, as it found the event)
    std::string name;             // the name as the channel opens it
    std::string why;              // a refusal's or failure's words
    std::string hint;             // for NoSuchEvent: the live names that differ by case
    // A confirmed set: its verdict when it came at once (it cannot be
    // confirmed, or was taken before act returned); otherwise it waits, and
    // its answer comes later.
    channel::ConfirmVerdict verdict;
    bool full = false; // Refused: no place for another confirmed set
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

class Relay final : public Entrance {
  public:
    Relay(const RelaySettings &settings, channel::ToolSide &channel, const Clock &clock,
          DecisionLog &log, ReplySink *replies);
    // Confirmed sets still waiting are decided at once: a set nobody took is
    // withdrawn, never left to fire after the relay has gone.
    ~Relay() override;
    Relay(const Relay &) = delete;
    Relay &operator=(const Relay &) = delete;

    // The way in, the same for every transport (rules/gate.h): a packet or
    // request may be read, a place may be held. A refusal is logged, a few
    // lines a second at most.
    bool pass(const Source &source);
    bool enter(const Source &source, Place place) override { return enter(source, place, nullptr); }
    // The same, with the refusal's words in `why`.
    bool enter(const Source &source, Place place, std::string *why);
    void leave(const Source &source, Place place) override;
    void charge(const Source &source, size_t messages) override;
    // For more checks of each source (SourceCheck).
    Gate &gate() { return gate_; }
    // The check of which user of this machine sent (null: none, any user's
    // programs may send), asked by the gate. Not owned. Datagrams are
    // checked each; TCP and OSCQuery connections as they open; the HTTP side
    // has its token.
    void setLocalUsers(LocalUsers *users) { otherUsers_.users = users; }

    // One whole packet (a datagram, a deframed TCP frame), through the gate.
    void receive(const uint8_t *data, size_t size, const Source &source);
    // A packet the transport refused before the relay could read it (an
    // oversized datagram, a broken stream): logged as malformed, through the
    // gate, so within the sender's rate.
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

    // Every set, reset and toggle, whatever carried it (an OSC message, a
    // mapping, an HTTP request): --names judged once, on the name as the
    // channel opens it (its first 114 bytes), then the channel; logged and
    // counted. `address`: what the log shows as the address. With
    // `confirmMs` (1 to channel::kMaxConfirmMs), a set waits for an
    // instance to take it (channel/set_confirmation.h), holding a place of
    // the sender's (Place::Confirm); `answer` is told the verdict unless it
    // came at once (ActOutcome::verdict). A confirm runs to its verdict even
    // when nobody waits for the answer any more (a closed connection): a
    // set nobody took is withdrawn all the same.
    ActOutcome act(const Source &source, const std::string &address, const Target &target,
                   int32_t confirmMs = 0, ConfirmAnswer answer = nullptr);
    // One look at every waiting confirmed set; those decided are answered,
    // logged, and let go of.
    void lookAtConfirms();
    size_t confirming() const { return confirms_.size(); }
    // Called when a confirmed set starts to wait, so that looks are made
    // (a timer on the relay's thread).
    void setConfirmWake(std::function<void()> wake) { wake_ = std::move(wake); }
    // One event as it is now, read and never changed: its name as the
    // channel opens it, whether it is set, its report. False when no live
    // event has the name; `hint` then names those that differ by case or
    // blanks, as act's does.
    bool look(const std::string &name, channel::LiveEvent &out, std::string &hint);
    // A request turned away before it reached an event (no token, a foreign
    // Host, a bad request), after it passed the gate: logged as refused.
    void refuse(const Source &source, const std::string &path, const std::string &why);
    bool permits(const std::string &name) const { return rules_.permits(openedName(name)); }
    // Anything else the transport turns away unread (one gone silent, one
    // that does not read), logged as dropped, a few lines a second at most.
    void drop(const Source &source, const std::string &why) { logDrop(source, why); }

  private:
    struct Budget {
        size_t bytes; // what replies to one packet may still take
        // The request's time tag, echoed by each answer when it names a
        // moment: a sender's number that tells its answers from stale ones.
        osc::TimeTag tag;
        // The packet asks for an answer (request_form.h), with or without
        // --reply.
        bool asked = false;
    };
    struct Confirm {
        Source source;
        std::string name, address;
        channel::ChannelHandle handle;
        std::unique_ptr<channel::SetConfirmation> confirmation;
        ConfirmAnswer answer;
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

    void carryOut(const osc::Message &message, const Source &source,
                  const std::shared_ptr<Budget> &budget);
    void answer(const Source &source, Budget &budget, bool asked, bool done,
                const std::string &name, const std::string &text);
    // A confirmed set's verdict, to the sender of the OSC message that asked.
    void answerVerdict(const Source &source, Budget &budget, osc::TimeTag tag,
                       const std::string &name, const channel::ConfirmVerdict &verdict);
    void logVerdict(const Confirm &confirm, const channel::ConfirmVerdict &verdict);
    // act's confirmed set on the open event `h`: started, then waiting, or
    // its verdict at once (`h` closed).
    void confirm(ActOutcome &o, const Source &source, const std::string &address,
                 channel::ChannelHandle h, int32_t ms, ConfirmAnswer answer);
    // A UDP answer too large to send is logged once per sender a minute.
    void logWithheld(const Source &source);
    void log(const Decision &decision);
    void logMalformed(const Source &source, const std::string &why);
    // Drop lines are limited to a few a second, so a flood cannot flood the
    // log: dropLine() counts a drop and tells whether its line is written.
    bool dropLine();
    void logDrop(const Source &source, const std::string &why);
    void writeDrop(const Source &source, const std::string &why);
    // The gate's refusal, logged; its words in `why` when asked for.
    void turnAway(const Source &source, Gate::Verdict verdict, Place place, std::string *why);

    // Kept from packet to packet, so the common case allocates neither:
    // the messages of the packet at hand, and the answer being sized.
    std::vector<std::pair<const osc::Message *, osc::TimeTag>> messages_;
    osc::Message answer_;

    // The gate's check of which user sent.
    struct OtherUsers final : SourceCheck {
        explicit OtherUsers(const Clock &c) : clock(c) {}
        std::string refusal(const Source &source, bool opening) override;
        const Clock &clock;
        LocalUsers *users = nullptr;
    };

    AddressRules rules_;
    Gate gate_;
    OtherUsers otherUsers_;
    channel::ToolSide &channel_;
    const Clock &clock_;
    DecisionLog &log_;
    ReplySink *replies_;
    bool reply_;
    HintListing hints_;
    ControlMessages *control_ = nullptr;
    // Confirmed sets waiting, by the order they started.
    std::map<uint64_t, Confirm> confirms_;
    uint64_t confirmsStarted_ = 0;
    std::function<void()> wake_;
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
