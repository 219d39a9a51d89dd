#include "farcuerelay/relay.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "farcuerelay/limits.h"
#include "osc/time_tag.h"
#include "subprocess/subprocess.h"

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

bool SystemEventChannel::list(std::vector<channel::LiveEvent> &out) {
    return channel::listLive(out);
}

channel::ChannelHandle SystemEventChannel::openExisting(const char *objectName) {
    return channel::openExisting(objectName);
}
bool SystemEventChannel::set(channel::ChannelHandle h) { return channel::set(h); }
bool SystemEventChannel::reset(channel::ChannelHandle h) { return channel::reset(h); }
void SystemEventChannel::close(channel::ChannelHandle h) { channel::close(h); }

double Clock::systemSeconds() const { return subprocess::wallClockSeconds(); }
double Clock::monotonicSeconds() const { return subprocess::monotonicSeconds(); }

Relay::Relay(const RelaySettings &settings, channel::ToolSide &channel, const Clock &clock,
             DecisionLog &log, ReplySink *replies)
    : rules_(settings.nameGlobs, settings.mappings), allow_(settings.allowed),
      limiter_(settings.rate > 0 ? settings.rate : kDefaultRate, kMaxRateSources),
      channel_(channel), clock_(clock), log_(log), replies_(settings.reply ? replies : nullptr) {
    answer_.arguments = {osc::Argument::string({}), osc::Argument::string({})};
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
    logDrop(source, "the sender is outside the allowed addresses");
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
    if (!allow_.allows(source.address)) {
        refuseSender(source);
        return;
    }
    if (!limiter_.admits(source.address, clock_.monotonicSeconds())) {
        logDrop(source, "over the rate limit");
        return;
    }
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

    auto budget = std::make_shared<Budget>(Budget{size});
    const double now = clock_.systemSeconds();
    const osc::SystemTime reference = systemTimeOf(now);
    // Messages due later are grouped by their time, in the order sent.
    Pending *group = nullptr;
    double groupDue = 0;
    for (const auto &[message, tag] : messages) {
        const double ahead = tag.isImmediate() ? 0.0 : osc::secondsFrom(reference, tag);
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
            groupDue = due;
        }
        group->messages.push_back(*message);
        ++counts_.held;
        d.result = Result::Held;
        d.detail = timeDetail(due, now);
        log(d);
    }
}

void Relay::runDue() {
    const double now = clock_.systemSeconds();
    while (!pending_.empty() && pending_.begin()->first.first <= now) {
        Pending p = std::move(pending_.begin()->second);
        pending_.erase(pending_.begin());
        for (const osc::Message &m : p.messages)
            carryOut(m, p.source, *p.budget);
    }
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
        char objectName[channel::kNameCapacity];
        channel::makeChannelName(t.name.c_str(), objectName);
        channel::ChannelHandle h = channel_.openExisting(objectName);
        Result result = Result::NoSuchEvent;
        std::string hint;
        if (h == nullptr) {
            ++counts_.noSuchEvent;
            hint = liveHint(t.name, hints_.at(clock_.monotonicSeconds(), channel_));
        } else {
            const bool ok = t.action == Action::Set ? channel_.set(h) : channel_.reset(h);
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
            d.action = t.action;
            d.result = result;
            if (result == Result::Failed)
                d.detail = std::string("the ") + actionWord(t.action) + " call failed";
            d.detail += hint;
            log(d);
        }
        if (result == Result::Done)
            answer(source, budget, true, t.name, actionWord(t.action));
        else
            answer(source, budget, false, t.name,
                   hint.empty() ? resultWord(result)
                                : std::string(resultWord(result)) + " " + hint);
    }
}

void Relay::answer(const Source &source, Budget &budget, bool done, const std::string &name,
                   const std::string &text) {
    if (replies_ == nullptr)
        return;
    // Sized in a message kept for it, whose strings keep their room: most
    // requests (a bare /farcue/NAME) are too small for any answer.
    osc::Message &m = answer_;
    m.address = done ? "/farcue/done" : "/farcue/error";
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
    if (size == 0 || size > budget.bytes)
        return;
    osc::Bytes bytes;
    if (!osc::encode(m, bytes))
        return;
    budget.bytes -= size;
    replies_->reply(source, bytes);
}

} // namespace wl::relay
