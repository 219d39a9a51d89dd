#include "farcuerelay/relay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "clock/clock.h"
#include "farcuerelay/limits.h"
#include "osc/time_tag.h"

namespace wl::relay {
namespace {

constexpr unsigned kDropLinesPerSecond = 10;
// A pattern compared with this many known addresses costs its sender one
// message more: with thousands of mappings, a pattern that matches few of
// them costs as much as hundreds of plain messages.
constexpr size_t kComparesPerMessage = 64;

osc::SystemTime systemTimeOf(double secondsSince1970) {
    using namespace std::chrono;
    return system_clock::time_point(
        duration_cast<system_clock::duration>(duration<double>(secondsSince1970)));
}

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
    : rules_(settings.nameGlobs, settings.mappings), allow_(settings.allowed),
      limiter_(settings.rate > 0 ? settings.rate : kDefaultRate, kMaxRateSources,
               settings.totalRate > 0 ? settings.totalRate : std::max(kTotalRate, settings.rate)),
      channel_(channel), clock_(clock), log_(log), replies_(settings.reply ? replies : nullptr) {
    answer_.arguments = {osc::Argument::string({}), osc::Argument::string({})};
    answer_.arguments.reserve(3); // room for an echoed time tag
}

void Relay::log(const Decision &decision) { log_.write(decision); }

void Relay::logDrop(const Source &source, const std::string &why) {
    ++counts_.dropped;
    const double now = clock_.monotonicSeconds();
    if (now - dropWindow_ >= 1.0 || now < dropWindow_) {
        dropWindow_ = now;
        dropLines_ = 0;
    }
    if (dropLines_ >= kDropLinesPerSecond) {
        ++dropsUnlogged_;
        return;
    }
    ++dropLines_;
    Decision d;
    d.source = source.text;
    d.result = Result::Dropped;
    d.detail = why;
    if (dropsUnlogged_ > 0) {
        d.detail += " (and " + std::to_string(dropsUnlogged_) + " more packets not logged)";
        dropsUnlogged_ = 0;
    }
    log(d);
}

void Relay::refuseSender(const Source &source) {
    logDrop(source, allow_.judge(source.address, source.ipv6Socket) == Admission::Spoofed
                        ? "spoofed: an IPv4 source cannot arrive on an IPv6 socket"
                        : "the sender is outside the allowed addresses");
}

bool Relay::refuseOtherUser(const Source &source, bool tcp) {
    if (localUsers_ == nullptr)
        return false;
    Endpoint from;
    from.address = source.address;
    from.port = source.port;
    const std::string why = localUsers_->refusal(tcp ? Transport::Tcp : Transport::Udp, from,
                                                 source.local, clock_.monotonicSeconds());
    if (why.empty())
        return false;
    // As any refusal: within the sender's rate, which it costs a message.
    if (!admit(source))
        return true;
    ++counts_.refused;
    Decision d;
    d.source = source.text;
    d.result = Result::Refused;
    d.detail = why;
    log(d);
    return true;
}

void Relay::malformed(const Source &source, const std::string &why) {
    // The transport's findings (oversized datagrams, broken frames) cost the
    // sender as a packet read does, or a flood of them floods the log.
    if (!limiter_.admits(source.address, clock_.monotonicSeconds())) {
        logDrop(source, "over the rate limit");
        return;
    }
    limiter_.charge(source.address, 1);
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

void Relay::receive(const uint8_t *data, size_t size, const Source &source) {
    if (!allows(source)) {
        refuseSender(source);
        return;
    }
    if (!limiter_.admits(source.address, clock_.monotonicSeconds())) {
        logDrop(source, "over the rate limit");
        return;
    }
    // A TCP connection's sender was judged when it opened.
    if (source.connection == 0 && refuseOtherUser(source, false))
        return;
    ++counts_.packets;
    osc::Limits limits;
    limits.maxPacketBytes = kMaxPacketBytes;
    limits.maxBundleDepth = kMaxBundleDepth;
    limits.maxElements = 2 * kMaxMessagesPerPacket;
    const osc::DecodeResult decoded = osc::decode(data, size, limits);
    if (!decoded.ok()) {
        limiter_.charge(source.address, 1);
        logMalformed(source, decoded.reason() + " (" + std::to_string(size) + " bytes)");
        return;
    }

    auto &messages = messages_;
    messages.clear();
    size_t count = 0;
    osc::forEachMessage(decoded.packet, [&](const osc::Message &m, osc::TimeTag due) {
        if (++count <= static_cast<size_t>(kMaxMessagesPerPacket))
            messages.emplace_back(&m, due);
    });
    limiter_.charge(source.address, count > messages.size() ? messages.size() : count);
    counts_.messages += count;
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
        Budget{source.connection != 0 ? std::numeric_limits<size_t>::max() : size, {}});
    const double now = clock_.systemSeconds();
    const osc::SystemTime reference = systemTimeOf(now);
    // Messages due later are grouped by their time, in the order sent.
    Pending *group = nullptr;
    double groupDue = 0;
    for (const auto &[message, tag] : messages) {
        double ahead = tag.isImmediate() ? 0.0 : osc::secondsFrom(reference, tag);
        // Far ahead is the past of an earlier era: tags 0 and 2, or 1950.
        if (ahead > kFarthestAheadSeconds)
            ahead -= 4294967296.0;
        budget->tag = tag;
        if (ahead <= 0) {
            group = nullptr;
            carryOut(*message, source, *budget);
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
        const size_t bytes = osc::encodedSize(*message);
        if (bytes == 0 || heldBytes_ + 4 + bytes > kMaxHeldBytes) {
            ++counts_.refused;
            d.result = Result::Refused;
            d.detail = "held bundles already take " + std::to_string(heldBytes_) + " of " +
                       std::to_string(kMaxHeldBytes) + " bytes";
            log(d);
            continue;
        }
        if (group == nullptr || groupDue != due) {
            if (pending_.size() >= kMaxPendingBundles) {
                group = nullptr;
                ++counts_.refused;
                d.result = Result::Refused;
                d.detail = "already " + std::to_string(kMaxPendingBundles) + " timed bundles held";
                log(d);
                continue;
            }
            group = &pending_[{due, arrivals_++}];
            group->source = source;
            group->budget = budget;
            group->monotonicDue = clock_.monotonicSeconds() + ahead;
            groupDue = due;
        }
        osc::Bytes &held = group->messages;
        const size_t at = held.size();
        for (int shift = 24; shift >= 0; shift -= 8)
            held.push_back(static_cast<uint8_t>(bytes >> shift));
        if (!osc::encode(*message, held)) {
            held.resize(at);
            continue;
        }
        heldBytes_ += held.size() - at;
        ++counts_.held;
        d.result = Result::Held;
        d.detail = timeDetail(due, now);
        log(d);
    }
}

void Relay::runDue() {
    const double now = clock_.systemSeconds();
    const double monotonic = clock_.monotonicSeconds();
    osc::Limits limits;
    limits.maxPacketBytes = kMaxPacketBytes;
    size_t turn = 0;
    for (auto i = pending_.begin(); i != pending_.end() && turn < kDueMessagesPerTurn;) {
        Pending &p = i->second;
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
                carryOut(decoded.packet.message, p.source, *p.budget);
        }
        if (p.next >= p.messages.size()) {
            heldBytes_ -= p.messages.size();
            i = pending_.erase(i);
        }
    }
}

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

void Relay::carryOut(const osc::Message &message, const Source &source, Budget &budget) {
    if (control_ != nullptr && control_->take(message, source))
        return;
    const Resolution r = rules_.resolve(message.address, message.arguments, kMaxMessagesPerPacket);
    limiter_.charge(source.address, r.compared / kComparesPerMessage);
    if (!r.refusal.empty()) {
        ++counts_.refused;
        Decision d;
        d.source = source.text;
        d.address = message.address;
        d.result = Result::Refused;
        d.detail = r.refusal;
        d.hasTarget = r.named;
        d.name = r.refused.name;
        d.action = r.refused.action;
        log(d);
        answer(source, budget, false, r.named ? r.refused.name : message.address,
               std::string("refused: ") + r.refusal);
        return;
    }
    for (const Target &t : r.targets) {
        if (t.trigger != Trigger::Hold && t.action == Action::Reset) {
            ++counts_.ignored;
            if (log_.writes(Result::Ignored)) {
                Decision d;
                d.source = source.text;
                d.address = message.address;
                d.hasTarget = true;
                d.name = t.name;
                d.action = t.action;
                d.result = Result::Ignored;
                d.detail = std::string("a release, mapped with ") + triggerWord(t.trigger);
                log(d);
            }
            answer(source, budget, true, t.name, resultWord(Result::Ignored));
            continue;
        }
        char objectName[channel::kNameCapacity];
        channel::makeChannelName(t.name.c_str(), objectName);
        channel::ChannelHandle h = channel_.openExisting(objectName);
        Action action = t.action;
        // The event's state now, whoever changed it last (farcuesend, another
        // surface, the patch); one that cannot be read counts as not set.
        if (t.trigger == Trigger::Toggle && h != nullptr)
            action = channel_.test(h) ? Action::Reset : Action::Set;
        Result result = Result::NoSuchEvent;
        std::string hint;
        if (h == nullptr) {
            ++counts_.noSuchEvent;
            hint = liveHint(t.name, hints_.at(clock_.monotonicSeconds(), channel_));
        } else {
            const bool ok = action == Action::Set ? channel_.set(h) : channel_.reset(h);
            channel_.close(h);
            result = ok ? Result::Done : Result::Failed;
            ++(ok ? counts_.done : counts_.failed);
        }
        // Made only to be written: with --quiet, nothing for what went well.
        if (log_.writes(result)) {
            Decision d;
            d.source = source.text;
            d.address = message.address;
            d.hasTarget = true;
            d.name = t.name;
            d.action = action;
            d.result = result;
            if (result == Result::Failed)
                d.detail = std::string("the ") + actionWord(action) + " call failed";
            d.detail += hint;
            log(d);
        }
        if (result == Result::Done)
            answer(source, budget, true, t.name, actionWord(action));
        else
            answer(source, budget, false, t.name,
                   hint.empty() ? resultWord(result)
                                : std::string(resultWord(result)) + " " + hint);
    }
}

bool Relay::admit(const Source &source) {
    if (!limiter_.admits(source.address, clock_.monotonicSeconds())) {
        logDrop(source, "over the rate limit");
        return false;
    }
    limiter_.charge(source.address, 1);
    return true;
}

bool Relay::refuse(const Source &source, const std::string &path, const std::string &why) {
    if (!admit(source))
        return false;
    ++counts_.refused;
    Decision d;
    d.source = source.text;
    d.address = path;
    d.result = Result::Refused;
    d.detail = why;
    log(d);
    return true;
}

Relay::ActResult Relay::act(const Source &source, const std::string &path, const std::string &name,
                            Action action, std::string &hint) {
    if (!admit(source))
        return ActResult::OverRate;
    ++counts_.messages;
    Decision d;
    d.source = source.text;
    d.address = path;
    d.hasTarget = true;
    d.name = name;
    d.action = action;
    if (!rules_.permits(name)) {
        ++counts_.refused;
        d.result = Result::Refused;
        d.detail = "not among --names";
        log(d);
        return ActResult::NotPermitted;
    }
    char objectName[channel::kNameCapacity];
    channel::makeChannelName(name.c_str(), objectName);
    channel::ChannelHandle h = channel_.openExisting(objectName);
    ActResult result = ActResult::NoSuchEvent;
    if (h == nullptr) {
        ++counts_.noSuchEvent;
        hint = liveHint(name, hints_.at(clock_.monotonicSeconds(), channel_));
        d.result = Result::NoSuchEvent;
        d.detail = hint;
    } else {
        const bool ok = action == Action::Set ? channel_.set(h) : channel_.reset(h);
        channel_.close(h);
        ++(ok ? counts_.done : counts_.failed);
        result = ok ? ActResult::Done : ActResult::Failed;
        d.result = ok ? Result::Done : Result::Failed;
        if (!ok)
            d.detail = std::string("the ") + actionWord(action) + " call failed";
    }
    if (log_.writes(d.result))
        log(d);
    return result;
}

void Relay::answer(const Source &source, Budget &budget, bool done, const std::string &name,
                   const std::string &text) {
    if (replies_ == nullptr)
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
    std::get<std::string>(m.arguments[0].value) = name;
    std::string &said = std::get<std::string>(m.arguments[1].value);
    said = text;
    size_t size = osc::encodedSize(m);
    // Never more bytes back than came in: an error's text is shortened to its
    // first word first, and a reply that still does not fit is not sent.
    if (!done && size > budget.bytes) {
        said.resize(std::min({said.size(), text.find(':'), text.find(" (")}));
        size = osc::encodedSize(m);
    }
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

void Relay::logWithheld(const Source &source) {
    const double now = clock_.monotonicSeconds();
    auto [at, first] = withheldLogged_.emplace(source.address, now);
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
