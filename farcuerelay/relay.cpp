/*
 * Turns each packet into decisions. receive() passes the gate, decodes, and charges the sender's
 * rate. It carries out the messages due now and stores later ones encoded in `pending_` until
 * runDue() replays them. carryOut() offers a message to the control messages, then to the address
 * rules, and act() sets or resets each target either at once or as a confirmed set kept in
 * `confirms_` until lookAtConfirms() sees its verdict. All replies to one packet share a `Budget`,
 * held by shared_ptr so late answers still draw on it. Held-byte, held-bundle and confirm places
 * are left when their bundle finishes or their confirm is decided.
 */
#include "farcuerelay/relay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "clock/clock.h"
#include "farcuerelay/limits.h"
#include "farcuerelay/request_form.h"
#include "osc/time_tag.h"
#include "text/readable_text.h"

namespace wl::relay {
namespace {

// dropLine() allows this many drop lines in each one-second window; the rest are only counted.
constexpr unsigned kDropLinesPerSecond = 10;
// A pattern compared with this many known addresses costs its sender one
// message more: with thousands of mappings, a pattern that matches few of
// them costs as much as hundreds of plain messages.
constexpr size_t kComparesPerMessage = 64;

// Seconds since 1970 as a system_clock time point, cut to that clock's tick, so time tags can be
// measured against the same instant as `now`.
osc::SystemTime systemTimeOf(double secondsSince1970) {
    using namespace std::chrono;
    return system_clock::time_point(
        duration_cast<system_clock::duration>(duration<double>(secondsSince1970)));
}

// A due time 2.5 s away reads "until <ISO time> (in 2.500 s)".
std::string timeDetail(double due, double now) {
    char text[64];
    std::snprintf(text, sizeof text, " (in %.3f s)", due - now);
    return "until " + isoTime(due) + text;
}

} // namespace

double Clock::systemSeconds() const { return clock::wallClockSeconds(); }
double Clock::monotonicSeconds() const { return clock::monotonicSeconds(); }

Relay::Relay(const RelaySettings &settings, channel::ToolSide &channel, const Clock &clock,
             DecisionLog &log, ReplySink *replies)
    : rules_(settings.nameGlobs, settings.mappings),
      gate_(GateSettings{settings.allowed, settings.rate, settings.totalRate}), otherUsers_(clock),
      channel_(channel), clock_(clock), log_(log), replies_(replies), reply_(settings.reply) {
    // From here on, the gate's pass and enter also ask `otherUsers_` about each source.
    gate_.addCheck(otherUsers_);
    // Two empty strings, the name and the text, which answer() reaches by std::get<std::string>
    // and overwrites for each reply.
    answer_.arguments = {osc::Argument::string({}), osc::Argument::string({})};
    answer_.arguments.reserve(3); // room for an echoed time tag
}

Relay::~Relay() {
    const double now = clock_.monotonicSeconds();
    // Each waiting confirmation is finished at the same instant and its open handle closed; no
    // answers are sent from here.
    for (auto &[id, c] : confirms_) {
        c.confirmation->finish(now);
        channel_.close(c.handle);
    }
}

void Relay::log(const Decision &decision) { log_.write(decision); }

// An empty string means no refusal. That is the result when no LocalUsers is set, or when this
// transport is not judged at this moment. An opening is asked as TCP, a datagram as UDP.
std::string Relay::OtherUsers::refusal(const Source &source, bool opening) {
    using T = Source::Transport;
    // A datagram is judged each time; a TCP stream when it opens; HTTP has
    // its token.
    const bool judged = opening ? source.transport == T::Tcp || source.transport == T::OscQuery
                                : source.transport == T::Udp;
    if (users == nullptr || !judged)
        return {};
    return users->refusal(opening ? Transport::Tcp : Transport::Udp,
                          Endpoint{source.address, source.port}, source.local,
                          clock.monotonicSeconds());
}

// The window restarts once a second has passed, or when the clock reads earlier than its start;
// the initial -1 makes the first drop start one. With 12 drops in a window, 10 are written and 2
// wait in `dropsUnlogged_`.
bool Relay::dropLine() {
    ++counts_.dropped;
    const double now = clock_.monotonicSeconds();
    if (now - dropWindow_ >= 1.0 || now < dropWindow_) {
        dropWindow_ = now;
        dropLines_ = 0;
    }
    if (dropLines_ >= kDropLinesPerSecond) {
        ++dropsUnlogged_;
        return false;
    }
    ++dropLines_;
    return true;
}

void Relay::logDrop(const Source &source, const std::string &why) {
    if (dropLine())
        writeDrop(source, why);
}

void Relay::writeDrop(const Source &source, const std::string &why) {
    Decision d;
    d.source = source.text;
    d.result = Result::Dropped;
    d.detail = why;
    // The next written drop line reports the drops that went unwritten since the last one, then
    // the count starts over.
    if (dropsUnlogged_ > 0) {
        d.detail += " (and " + std::to_string(dropsUnlogged_) + " more packets not logged)";
        dropsUnlogged_ = 0;
    }
    log(d);
}

// A refusal here is worded for Place::TcpConnection by `gate_.why`.
bool Relay::pass(const Source &source) {
    const Gate::Verdict v = gate_.pass(source, clock_.monotonicSeconds());
    if (v == Gate::Verdict::Admitted)
        return true;
    turnAway(source, v, Place::TcpConnection, nullptr);
    return false;
}

// The refusal's words are made once, for the caller and the drop line alike. A Checked verdict is
// logged by refuse() whatever the drop rate, and counts as refused, not dropped.
void Relay::turnAway(const Source &source, Gate::Verdict verdict, Place place, std::string *why) {
    // A source check's refusal names who sent it, a line of its own; the
    // rest are drops, a few lines a second at most, their words made only
    // for a line: a flood's common case costs no text.
    if (why != nullptr)
        *why = gate_.why(verdict, place);
    if (verdict == Gate::Verdict::Checked)
        refuse(source, "", gate_.why(verdict, place));
    else if (dropLine())
        writeDrop(source, why != nullptr ? *why : gate_.why(verdict, place));
}

bool Relay::enter(const Source &source, Place place, std::string *why) {
    const Gate::Verdict v = gate_.enter(source, place);
    if (v == Gate::Verdict::Admitted)
        return true;
    turnAway(source, v, place, why);
    return false;
}

void Relay::leave(const Source &source, Place place) { gate_.leave(source, place); }

void Relay::charge(const Source &source, size_t messages) { gate_.charge(source, messages); }

// A sender the gate turns away gets only turnAway's drop line; an admitted one pays one message,
// as a read packet does.
void Relay::malformed(const Source &source, const std::string &why) {
    // The transport's findings (oversized datagrams, broken frames) cost the
    // sender as a packet read does, or a flood of them floods the log.
    if (!pass(source))
        return;
    gate_.charge(source, 1);
    logMalformed(source, why);
}

void Relay::logMalformed(const Source &source, const std::string &why) {
    ++counts_.malformed;
    Decision d;
    d.source = source.text;
    d.result = Result::Malformed;
    d.detail = why;
    log(d);
}

// A packet not passed is counted only as dropped. A read packet is charged once for decode
// failure, or once per message kept.
void Relay::receive(const uint8_t *data, size_t size, const Source &source) {
    if (!pass(source))
        return;
    ++counts_.packets;
    osc::Limits limits;
    limits.maxPacketBytes = kMaxPacketBytes;
    limits.maxBundleDepth = kMaxBundleDepth;
    // Bundles and messages alike may count as elements, so the decoder may see twice the message
    // limit.
    limits.maxElements = 2 * kMaxMessagesPerPacket;
    const osc::DecodeResult decoded = osc::decode(data, size, limits);
    if (!decoded.ok()) {
        gate_.charge(source, 1);
        logMalformed(source, decoded.reason() + " (" + std::to_string(size) + " bytes)");
        return;
    }

    // The vector kept from the last packet is emptied rather than replaced, so its capacity is
    // reused.
    auto &messages = messages_;
    messages.clear();
    size_t count = 0;
    // Every message is counted, but only the first kMaxMessagesPerPacket are kept. So `count >
    // messages.size()` means the packet was over the limit.
    osc::forEachMessage(decoded.packet, [&](const osc::Message &m, osc::TimeTag due) {
        if (++count <= static_cast<size_t>(kMaxMessagesPerPacket))
            messages.emplace_back(&m, due);
    });
    // The charge is capped at the limit: an oversized packet costs kMaxMessagesPerPacket, not its
    // full count.
    gate_.charge(source, count > messages.size() ? messages.size() : count);
    counts_.messages += count;
    // An oversized packet is refused as a whole, with one log line and none of its messages
    // carried out.
    if (count > messages.size()) {
        ++counts_.refused;
        Decision d;
        d.source = source.text;
        d.result = Result::Refused;
        d.detail = "more than " + std::to_string(kMaxMessagesPerPacket) + " messages in a packet";
        log(d);
        return;
    }

    // Over TCP no sender is spoofed: answers need not fit in the request.
    auto budget = std::make_shared<Budget>(
        Budget{source.connection != 0 ? std::numeric_limits<size_t>::max() : size,
               {},
               asksForAnswer(decoded.packet)});
    // Due times are system seconds, matched against the time tags; the monotonic due below is
    // measured separately.
    const double now = clock_.systemSeconds();
    const osc::SystemTime reference = systemTimeOf(now);
    // Messages due later are grouped by their time, in the order sent.
    Pending *group = nullptr;
    double groupDue = 0;
    for (const auto &[message, tag] : messages) {
        // OSC time tags count 32-bit seconds, so an offset past kFarthestAheadSeconds is taken as
        // one whole era (2^32 s) earlier, which makes it negative and due at once.
        double ahead = tag.isImmediate() ? 0.0 : osc::secondsFrom(reference, tag);
        // Far ahead is the past of an earlier era: tags 0 and 2, or 1950.
        if (ahead > kFarthestAheadSeconds)
            ahead -= 4294967296.0;
        // All messages of the packet share one budget; its tag is updated before each message, so
        // an answer echoes the tag of the message that caused it.
        budget->tag = tag;
        // A message due now also ends the current group: the next timed message opens a new bundle
        // even if its due time matches.
        if (ahead <= 0) {
            group = nullptr;
            carryOut(*message, source, budget);
            continue;
        }
        Decision d;
        d.source = source.text;
        d.address = message->address;
        const double due = now + ahead;
        if (ahead > kMaxAheadSeconds) {
            ++counts_.refused;
            d.result = Result::Refused;
            d.detail = "time tag more than an hour ahead (" + isoTime(due) + ")";
            log(d);
            continue;
        }
        // What the held messages take is a place each sender holds, within
        // its share and the total.
        const size_t bytes = osc::encodedSize(*message);
        // Each held message takes its encoded size plus a 4-byte prefix. A size of 0 is treated as
        // no room.
        const Gate::Verdict room =
            bytes == 0 ? Gate::Verdict::Full : gate_.enter(source, Place::HeldBytes, 4 + bytes);
        if (room != Gate::Verdict::Admitted) {
            ++counts_.refused;
            d.result = Result::Refused;
            d.detail = gate_.why(room, Place::HeldBytes);
            log(d);
            continue;
        }
        // Consecutive messages with the same due time share one Pending; a new due time opens
        // another, which needs a HeldBundle place of its own.
        if (group == nullptr || groupDue != due) {
            const Gate::Verdict held = gate_.enter(source, Place::HeldBundle);
            if (held != Gate::Verdict::Admitted) {
                // Without a bundle, the bytes just entered are given back, so the two places stay
                // paired.
                gate_.leave(source, Place::HeldBytes, 4 + bytes);
                group = nullptr;
                ++counts_.refused;
                d.result = Result::Refused;
                d.detail = gate_.why(held, Place::HeldBundle);
                log(d);
                continue;
            }
            // The arrival number keeps two bundles with the same due time apart, ordered as they
            // came.
            group = &pending_[{due, arrivals_++}];
            group->source = source;
            group->budget = budget;
            group->monotonicDue = clock_.monotonicSeconds() + ahead;
            groupDue = due;
        }
        osc::Bytes &held = group->messages;
        const size_t at = held.size();
        // Big-endian size prefix: 20 bytes is written 00 00 00 14, the same form runDue reads
        // back.
        for (int shift = 24; shift >= 0; shift -= 8)
            held.push_back(static_cast<uint8_t>(bytes >> shift));
        // If encoding fails or its length differs from what was entered, the appended bytes are
        // removed and the place returned. That keeps `held.size()` equal to the sum of entered
        // sizes.
        if (!osc::encode(*message, held) || held.size() - at != 4 + bytes) {
            held.resize(at);
            gate_.leave(source, Place::HeldBytes, 4 + bytes);
            continue;
        }
        heldBytes_ += held.size() - at;
        ++counts_.held;
        d.result = Result::Held;
        d.detail = timeDetail(due, now);
        log(d);
    }
}

// A bundle is due when either clock says so. `turn` counts messages across all bundles, so one
// large bundle may take a whole turn. A bundle left partly run keeps `next` and resumes on the
// next call.
void Relay::runDue() {
    const double now = clock_.systemSeconds();
    const double monotonic = clock_.monotonicSeconds();
    osc::Limits limits;
    limits.maxPacketBytes = kMaxPacketBytes;
    size_t turn = 0;
    for (auto i = pending_.begin(); i != pending_.end() && turn < kDueMessagesPerTurn;) {
        Pending &p = i->second;
        // A later key may still be due by the monotonic clock, so not-due bundles are skipped
        // rather than ending the walk.
        if (i->first.first > now && p.monotonicDue > monotonic) {
            ++i;
            continue;
        }
        for (; turn < kDueMessagesPerTurn && p.next < p.messages.size(); ++turn) {
            const uint8_t *at = p.messages.data() + p.next;
            const size_t size =
                size_t{at[0]} << 24 | size_t{at[1]} << 16 | size_t{at[2]} << 8 | at[3];
            p.next += 4 + size;
            // Encoded here, so it decodes; the check costs nothing.
            const osc::DecodeResult decoded = osc::decode(at + 4, size, limits);
            if (decoded.ok() && decoded.packet.kind == osc::Packet::Kind::Message)
                carryOut(decoded.packet.message, p.source, p.budget);
        }
        // Only a finished bundle is removed. `messages.size()` is exactly what receive entered as
        // HeldBytes for it, prefixes included.
        if (p.next >= p.messages.size()) {
            heldBytes_ -= p.messages.size();
            gate_.leave(p.source, Place::HeldBytes, p.messages.size());
            gate_.leave(p.source, Place::HeldBundle);
            i = pending_.erase(i);
        }
    }
}

// The earliest system due time is the map's first key, but monotonic due times are in no order, so
// every bundle is checked. With the system due 10 s away and one monotonic due 3 s away, the wait
// is 3 s. A due time already past gives 0.
double Relay::secondsToNextDue() const {
    double wait = nextDue() - clock_.systemSeconds();
    const double monotonic = clock_.monotonicSeconds();
    for (const auto &held : pending_)
        wait = std::min(wait, held.second.monotonicDue - monotonic);
    return std::max(wait, 0.0);
}

double Relay::nextDue() const {
    return pending_.empty() ? std::numeric_limits<double>::infinity()
                            : pending_.begin()->first.first;
}

// Answers draw on the shared budget; a confirmed set's later answer keeps that budget alive
// through its own copy of the pointer.
void Relay::carryOut(const osc::Message &message, const Source &source,
                     const std::shared_ptr<Budget> &shared) {
    // A message taken by the control messages bypasses the address rules; whatever it costs is
    // charged through this relay as its Entrance.
    if (control_ != nullptr && control_->take(message, source, *this))
        return;
    Budget &budget = *shared;
    const Resolution r = rules_.resolve(message.address, message.arguments, kMaxMessagesPerPacket);
    // A confirmed set asks for its answer whatever the packet's form.
    const bool asked =
        budget.asked || (message.address == kSetAddress && message.arguments.size() == 2);
    // Integer division: 200 comparisons cost 3 more messages, and fewer than 64 cost nothing.
    gate_.charge(source, r.compared / kComparesPerMessage);
    if (!r.refusal.empty()) {
        ++counts_.refused;
        Decision d;
        d.source = source.text;
        d.address = message.address;
        d.result = Result::Refused;
        d.detail = r.refusal;
        log(d);
        answer(source, budget, asked, false, message.address, std::string("refused: ") + r.refusal);
        return;
    }
    for (const Target &t : r.targets) {
        ConfirmAnswer later;
        // The callback captures `this` and the budget pointer; it runs from lookAtConfirms when
        // the confirm is decided.
        if (t.confirmMs > 0) {
            // Answered when decided, echoing this message's tag.
            later = [this, source, shared, tag = budget.tag,
                     name = openedName(t.name)](const channel::ConfirmVerdict &v) {
                answerVerdict(source, *shared, tag, name, v);
            };
        }
        const ActOutcome o = act(source, message.address, t, t.confirmMs, later);
        // A verdict that came at once is answered as a verdict message. A setFailed verdict falls
        // through, to be answered as a plain failure.
        if (o.verdict.done() && o.verdict.outcome != channel::ConfirmVerdict::Outcome::setFailed) {
            answerVerdict(source, budget, budget.tag, o.name, o.verdict);
            continue;
        }
        if (t.confirmMs > 0 && o.result == Result::Done)
            continue; // it waits, and is answered when decided
        // Done answers with the action word and Ignored with its result word. A refusal answers
        // with its reason, and any other result with its word and any case hint.
        if (o.result == Result::Done || o.result == Result::Ignored)
            answer(source, budget, asked, true, o.name,
                   o.result == Result::Done ? actionWord(o.action) : resultWord(o.result));
        else if (o.result == Result::Refused)
            answer(source, budget, asked, false, o.name, "refused: " + o.why);
        else
            answer(source, budget, asked, false, o.name,
                   o.hint.empty() ? resultWord(o.result)
                                  : std::string(resultWord(o.result)) + " " + o.hint);
    }
}

// Each path ends in exactly one result, one count and at most one log line. The channel handle is
// closed here, except when a confirmed set starts waiting.
ActOutcome Relay::act(const Source &source, const std::string &address, const Target &target,
                      int32_t confirmMs, ConfirmAnswer answer) {
    ActOutcome o;
    o.name = openedName(target.name);
    o.action = target.action;
    if (!rules_.permits(o.name)) {
        o.result = Result::Refused;
        o.why = "the name is not among --names";
    } else if (target.trigger != Trigger::Hold && target.action == Action::Reset) {
        o.result = Result::Ignored;
        o.why = std::string("a release, mapped with ") + triggerWord(target.trigger);
    } else {
        char objectName[channel::kNameCapacity];
        channel::makeChannelName(o.name.c_str(), objectName);
        channel::ChannelHandle h = channel_.openExisting(objectName);
        // The event's state now, whoever changed it last (farcuesend, another
        // surface, the patch); one that cannot be read counts as not set.
        if (target.trigger == Trigger::Toggle && h != nullptr)
            o.action = channel_.test(h) ? Action::Reset : Action::Set;
        if (h == nullptr) {
            o.result = Result::NoSuchEvent;
            o.hint = liveHint(o.name, hints_.at(clock_.monotonicSeconds(), channel_));
        } else if (confirmMs > 0 && o.action == Action::Set) {
            confirm(o, source, address, h, confirmMs, std::move(answer));
        } else {
            const bool ok = o.action == Action::Set ? channel_.set(h) : channel_.reset(h);
            channel_.close(h);
            o.result = ok ? Result::Done : Result::Failed;
            if (!ok)
                o.why = std::string("the ") + actionWord(o.action) + " call failed";
        }
    }
    // Refused, and any other result not listed, counts as refused.
    switch (o.result) {
    case Result::Done:
        ++counts_.done;
        break;
    case Result::Ignored:
        ++counts_.ignored;
        break;
    case Result::NoSuchEvent:
        ++counts_.noSuchEvent;
        break;
    case Result::Failed:
        ++counts_.failed;
        break;
    default:
        ++counts_.refused;
        break;
    }
    // Made only to be written: with --quiet, nothing for what went well.
    if (log_.writes(o.result)) {
        Decision d;
        d.source = source.text;
        d.address = address;
        d.hasTarget = true;
        d.name = o.name;
        d.action = o.action;
        d.result = o.result;
        d.detail = o.why + o.hint;
        log(d);
    }
    return o;
}

// `out.name` is set to the opened name before the lookup, so the caller sees it even when no event
// has that name.
bool Relay::look(const std::string &name, channel::LiveEvent &out, std::string &hint) {
    out = channel::LiveEvent(openedName(name), false);
    char objectName[channel::kNameCapacity];
    channel::makeChannelName(out.name.c_str(), objectName);
    channel::ChannelHandle h = channel_.openExisting(objectName);
    if (h == nullptr) {
        hint = liveHint(out.name, hints_.at(clock_.monotonicSeconds(), channel_));
        return false;
    }
    out.set = channel_.test(h);
    channel_.report(h, out.report);
    channel_.close(h);
    return true;
}

void Relay::refuse(const Source &source, const std::string &path, const std::string &why) {
    ++counts_.refused;
    Decision d;
    d.source = source.text;
    d.address = path;
    d.result = Result::Refused;
    d.detail = why;
    log(d);
}

void Relay::confirm(ActOutcome &o, const Source &source, const std::string &address,
                    channel::ChannelHandle h, int32_t ms, ConfirmAnswer answer) {
    using Outcome = channel::ConfirmVerdict::Outcome;
    // Refused in act's own line: no drop line besides.
    const Gate::Verdict room = gate_.enter(source, Place::Confirm);
    if (room != Gate::Verdict::Admitted) {
        channel_.close(h);
        o.result = Result::Refused;
        o.why = gate_.why(room, Place::Confirm);
        o.full = true;
        return;
    }
    auto confirmation = std::make_unique<channel::SetConfirmation>(channel_, h, ms);
    // start() sets the event and may decide at once; `o.result` is Done unless that verdict turns
    // it to Failed or Refused below.
    o.verdict = confirmation->start(clock_.monotonicSeconds());
    o.result = Result::Done;
    if (o.verdict.outcome == Outcome::waiting) {
        o.why = "waiting up to " + std::to_string(ms) + " ms for a take";
        // The waiting set keeps its handle open and its Confirm place until lookAtConfirms decides
        // it.
        confirms_[++confirmsStarted_] =
            Confirm{source, o.name, address, h, std::move(confirmation), std::move(answer)};
        // The wake is called only when the first set starts waiting; sets that join an existing
        // wait rely on the looks already asked for.
        if (wake_ && confirms_.size() == 1)
            wake_();
        return;
    }
    // A verdict that came at once gives back the place and the handle straight away.
    gate_.leave(source, Place::Confirm);
    channel_.close(h);
    if (o.verdict.outcome == Outcome::setFailed) {
        o.result = Result::Failed;
        o.why = "the set call failed";
    } else if (o.verdict.outcome == Outcome::cannotConfirm) {
        // Nothing was set: no report to confirm by.
        o.result = Result::Refused;
        o.why = "cannot confirm: " + o.verdict.text(text::quotedText(o.name));
    } else {
        // A set taken at once stays Done; 0.0123 s reads "taken after 12 ms".
        o.why = "taken after " + std::to_string(std::lround(o.verdict.seconds * 1000)) + " ms";
    }
}

void Relay::lookAtConfirms() {
    const double now = clock_.monotonicSeconds();
    for (auto i = confirms_.begin(); i != confirms_.end();) {
        Confirm &c = i->second;
        // Each look uses the same `now`, so one call judges every waiting set against one instant.
        const channel::ConfirmVerdict &v = c.confirmation->look(now);
        if (!v.done()) {
            ++i;
            continue;
        }
        channel_.close(c.handle);
        gate_.leave(c.source, Place::Confirm);
        logVerdict(c, v);
        // Taken out first: an answer may start another confirm.
        const Confirm ended = std::move(c);
        i = confirms_.erase(i);
        // The callback gets the confirmation's stored verdict, which lives on in `ended` after the
        // map entry is gone.
        if (ended.answer)
            ended.answer(ended.confirmation->verdict());
    }
}

// Only taken counts as Done; not taken and cannot confirm are both written as Failed, with
// different words.
void Relay::logVerdict(const Confirm &c, const channel::ConfirmVerdict &v) {
    using Outcome = channel::ConfirmVerdict::Outcome;
    const bool taken = v.outcome == Outcome::taken;
    if (!log_.writes(taken ? Result::Done : Result::Failed))
        return;
    Decision d;
    d.source = c.source.text;
    d.address = c.address;
    d.hasTarget = true;
    d.name = c.name;
    d.result = taken ? Result::Done : Result::Failed;
    d.detail = taken ? "taken after " + std::to_string(std::lround(v.seconds * 1000)) + " ms"
               : v.outcome == Outcome::cannotConfirm
                   ? "cannot confirm: " + v.text(text::quotedText(c.name))
                   : "not taken: " + v.text(text::quotedText(c.name));
    log(d);
}

// Taken sends the name and the milliseconds to take. Otherwise it sends the name, why, the
// withdrawal and the milliseconds it stayed set. The tag is appended unless immediate. The message
// must fit what the budget still allows.
void Relay::answerVerdict(const Source &source, Budget &budget, osc::TimeTag tag,
                          const std::string &name, const channel::ConfirmVerdict &v) {
    using Outcome = channel::ConfirmVerdict::Outcome;
    if (replies_ == nullptr)
        return;
    osc::Message m;
    m.arguments.push_back(osc::Argument::string(name));
    if (v.outcome == Outcome::taken) {
        m.address = kTakenAddress;
        m.arguments.push_back(
            osc::Argument::int32(static_cast<int32_t>(std::lround(v.seconds * 1000))));
    } else {
        m.address = kNotTakenAddress;
        m.arguments.push_back(osc::Argument::string(channel::whyWord(v.why)));
        m.arguments.push_back(osc::Argument::string(channel::withdrawalWord(v.withdrawal)));
        m.arguments.push_back(
            osc::Argument::int32(static_cast<int32_t>(std::lround(v.stillFor * 1000))));
    }
    if (!tag.isImmediate())
        m.arguments.push_back(osc::Argument::time(tag));
    osc::Bytes bytes;
    if (!osc::encode(m, bytes) || bytes.size() > budget.bytes) {
        logWithheld(source);
        return;
    }
    budget.bytes -= bytes.size();
    replies_->reply(source, bytes);
}

// Nothing is sent without a reply sink, or when neither --reply nor the request asked for an
// answer.
void Relay::answer(const Source &source, Budget &budget, bool asked, bool done,
                   const std::string &name, const std::string &text) {
    if (replies_ == nullptr || (!reply_ && !asked))
        return;
    // Sized in a message kept for it, whose strings keep their room: most
    // requests (a bare /farcue/NAME) are too small for any answer.
    osc::Message &m = answer_;
    m.address = done ? "/farcue/done" : "/farcue/error";
    // Requests with a time tag get it back; those without (a bare message,
    // "immediately") get the two arguments older senders expect. Sized
    // before the strings are referred to: a push may move them.
    m.arguments.resize(2);
    if (!budget.tag.isImmediate())
        m.arguments.push_back(osc::Argument::time(budget.tag));
    // The strings are assigned after the resize and any push, so the references taken here stay
    // valid.
    std::get<std::string>(m.arguments[0].value) = name;
    std::string &said = std::get<std::string>(m.arguments[1].value);
    said = text;
    size_t size = osc::encodedSize(m);
    // Never more bytes back than came in: an error's text is shortened to its
    // first word first, and a reply that still does not fit is not sent.
    if (!done && size > budget.bytes) {
        // std::string::find gives npos when absent, so the shortest cut wins. "refused: the name
        // is not among --names" becomes "refused". Done answers are never shortened.
        said.resize(std::min({said.size(), text.find(':'), text.find(" (")}));
        size = osc::encodedSize(m);
    }
    // A size of 0 is taken as a message that could not be measured, and it is withheld like one
    // too large.
    if (size == 0 || size > budget.bytes) {
        logWithheld(source);
        return;
    }
    osc::Bytes bytes;
    if (!osc::encode(m, bytes))
        return;
    budget.bytes -= size;
    replies_->reply(source, bytes);
}

} // namespace wl::relay

namespace wl::relay {

// The line is limited per address, not per address and port, so all senders from one host share
// its minute.
void Relay::logWithheld(const Source &source) {
    const double now = clock_.monotonicSeconds();
    auto [at, first] = withheldLogged_.emplace(source.address, now);
    // A repeat within 60 s is silent. A clock that reads earlier than the last line logs again and
    // restarts the minute.
    if (!first && now - at->second < 60.0 && now >= at->second)
        return;
    at->second = now;
    // Remembered for as many senders as the rate limiter keeps.
    if (withheldLogged_.size() > kMaxRateSources)
        withheldLogged_.clear();
    Decision d;
    d.source = source.text;
    d.result = Result::Refused;
    d.detail = "answer withheld: over UDP an answer may not be larger than its request (send "
               "over TCP, or wrap the message in a bundle; logged once a minute)";
    log(d);
}

} // namespace wl::relay
