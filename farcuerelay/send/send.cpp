#include "farcuerelay/send/send.h"

#include <asio.hpp>
#include <chrono>
#include <optional>
#include <random>

#include "actions/actions.h"
#include "channel/set_confirmation.h"
#include "clock/clock.h"
#include "farcuerelay/limits.h"
#include "farcuerelay/log/decision_log.h"
#include "farcuerelay/request_form.h"
#include "farcuerelay/rules/address_rules.h"
#include "osc/packet.h"
#include "osc/stream_framing.h"
#include "text/readable_text.h"

namespace wl::relay {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

using Verdict = channel::ConfirmVerdict;

// What the relay said about one set or reset.
struct Answer {
    bool received = false;
    bool done = false;
    std::string text; // /farcue/error's text
    // A confirmed set's verdict (waiting when the answer carries none), or
    // a relay that does not confirm: one that refused the form (older than
    // it; nothing was set) or that set without confirming.
    Verdict verdict;
    bool notConfirming = false;
};

// What one request asks, and the number that its answer echoes.
struct Question {
    std::string name;
    bool set = true;
    int32_t confirmMs = 0;
    osc::TimeTag tag;
};

Question question(const std::string &name, bool set, int32_t confirmMs) {
    static std::mt19937 numbers{std::random_device{}()};
    return {name, set, confirmMs, askingTag(static_cast<uint32_t>(numbers()))};
}

// The request (request_form.h): the message wrapped in bundles timed at the
// past moment whose fraction is the request's number. The relay echoes the
// tag; the wrapping leaves room for an answer with it (never larger than the
// request over UDP), an error's text or a verdict included.
osc::Bytes request(const Question &q) {
    osc::Message m;
    m.address = q.set ? kSetAddress : kResetAddress;
    m.arguments.push_back(osc::Argument::string(q.name));
    if (q.confirmMs > 0)
        m.arguments.push_back(osc::Argument::int32(q.confirmMs));
    return askingPacket(m, q.tag, q.confirmMs > 0 ? kConfirmingDepth : kAskingDepth);
}

bool isString(const osc::Argument &a) { return a.type == osc::Type::String; }
const std::string &text(const osc::Argument &a) { return std::get<std::string>(a.value); }

// A confirmed set's verdict from /farcue/taken NAME MS or /farcue/nottaken
// NAME WHY WITHDRAWAL STILL_MS (the tag apart); false when it is neither.
bool readVerdict(const osc::Message &m, size_t count, int32_t ms, Verdict &v) {
    const auto &a = m.arguments;
    v.ms = ms;
    if (m.address == kTakenAddress && count == 2 && a[1].type == osc::Type::Int32) {
        v.outcome = Verdict::Outcome::taken;
        v.seconds = std::get<int32_t>(a[1].value) / 1000.0;
        return true;
    }
    if (m.address != kNotTakenAddress || count != 4 || !isString(a[1]) || !isString(a[2]) ||
        a[3].type != osc::Type::Int32 || !channel::whyOfWord(text(a[1]), v.why) ||
        !channel::withdrawalOfWord(text(a[2]), v.withdrawal) || v.why == Verdict::Why::none)
        return false;
    const bool cannot = v.why == Verdict::Why::cleared || v.why == Verdict::Why::noReport;
    v.outcome = cannot ? Verdict::Outcome::cannotConfirm : Verdict::Outcome::notTaken;
    v.stillFor = std::get<int32_t>(a[3].value) / 1000.0;
    return true;
}

// The answer in a packet, when it is the one to `q`: its name, its action
// (a done answer names it), and its number. An answer without a number
// comes from a relay older than the number; the name and action must do.
// A confirmed set is answered with its verdict; never by done, nor by an
// error about the form, which come from relays that do not confirm.
std::optional<Answer> readAnswer(const uint8_t *data, size_t size, const Question &q) {
    const osc::DecodeResult d = osc::decode(data, size);
    std::optional<Answer> found;
    if (!d.ok())
        return found;
    osc::forEachMessage(d.packet, [&](const osc::Message &m, osc::TimeTag) {
        const auto &a = m.arguments;
        if (a.empty() || !isString(a[0]))
            return;
        size_t count = a.size();
        if (count >= 2 && a.back().type == osc::Type::Time) {
            if (std::get<osc::TimeTag>(a.back().value) != q.tag)
                return;
            --count;
        }
        const std::string &name = text(a[0]);
        Answer answer;
        answer.received = true;
        if (q.confirmMs > 0 && name == q.name &&
            readVerdict(m, count, q.confirmMs, answer.verdict)) {
            found = answer;
            return;
        }
        const bool done = m.address == kDoneAddress;
        if ((!done && m.address != kErrorAddress) || count != 2 || !isString(a[1]))
            return;
        const bool aboutForm = q.confirmMs > 0 && !done && name == kSetAddress;
        if (name != q.name && !aboutForm)
            return;
        if (done && text(a[1]) != actionWord(q.set ? Action::Set : Action::Reset))
            return;
        // A relay's text is printed: no controls or line breaks of its own.
        answer.done = done;
        answer.text = text::readableText(text(a[1]));
        answer.notConfirming = q.confirmMs > 0 && (done || aboutForm);
        found = answer;
    });
    return found;
}

// One way to the relay, UDP or TCP, kept for all actions.
class Link {
  public:
    Link(const SendOptions &o, std::string hostName, unsigned short port)
        : options_(o), host_(std::move(hostName)), port_(port), udp_(io_), tcp_(io_),
          deframer_(kMaxPacketBytes, osc::Framing::LengthPrefixed) {}

    bool connect(std::string &why) {
        asio::error_code e;
        if (options_.tcp) {
            tcp::resolver resolver(io_);
            const auto results = resolver.resolve(host_, std::to_string(port_), e);
            if (!e)
                connectWithin(results, e);
            if (!e)
                tcp_.set_option(tcp::no_delay(true), e);
        } else {
            udp::resolver resolver(io_);
            const auto results = resolver.resolve(host_, std::to_string(port_), e);
            // A connected socket hears only the relay, and learns at once
            // (where the system tells) that nothing listens there.
            if (!e)
                asio::connect(udp_, results, e);
        }
        if (e)
            why = e.message();
        return !e;
    }

    // Sends the request and waits for its answer until the time-out.
    Answer ask(const osc::Bytes &packet, const Question &name, std::string &why) {
        // A confirmed set is answered once decided, up to its time later.
        asio::error_code e;
        if (options_.tcp) {
            osc::Bytes framed;
            osc::appendFramed(osc::Framing::LengthPrefixed, packet, framed);
            asio::write(tcp_, asio::buffer(framed), e);
        } else {
            udp_.send(asio::buffer(packet), 0, e);
        }
        if (e) {
            why = e.message();
            return {};
        }
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(options_.timeoutSeconds + name.confirmMs / 1000.0));
        std::optional<Answer> answer;
        while (!answer && why.empty() && std::chrono::steady_clock::now() < deadline) {
            receiveOnce(name, answer, why, deadline);
        }
        return answer.value_or(Answer{});
    }

  private:
    // A host that drops the connection request (a firewall, a machine that
    // is off) would keep a plain connect waiting for minutes, past the
    // time-out the user gave.
    void connectWithin(const tcp::resolver::results_type &results, asio::error_code &e) {
        bool finished = false;
        asio::async_connect(tcp_, results,
                            [&](const asio::error_code &result, const tcp::endpoint &) {
                                finished = true;
                                e = result;
                            });
        io_.restart();
        io_.run_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(options_.timeoutSeconds)));
        if (finished)
            return;
        asio::error_code ignored;
        tcp_.close(ignored);
        io_.restart();
        io_.run(); // the cancelled handler
        e = asio::error::timed_out;
    }

    void receiveOnce(const Question &name, std::optional<Answer> &answer, std::string &why,
                     std::chrono::steady_clock::time_point deadline) {
        bool finished = false;
        auto handle = [&](const asio::error_code &e, size_t n) {
            finished = true;
            if (e == asio::error::operation_aborted)
                return;
            if (e) {
                why = e.message();
                return;
            }
            if (!options_.tcp) {
                answer = readAnswer(buffer_.data(), n, name);
                return;
            }
            const uint8_t *data = buffer_.data();
            size_t size = n;
            for (;;) {
                const auto step = deframer_.next(data, size);
                if (step == osc::Deframer::Step::NeedMore)
                    break;
                if (step == osc::Deframer::Step::Broken) {
                    why = "the relay's answer is not OSC: " + deframer_.reason();
                    return;
                }
                if (step == osc::Deframer::Step::Packet && !answer)
                    answer = readAnswer(deframer_.packetData(), deframer_.packetSize(), name);
            }
        };
        if (options_.tcp)
            tcp_.async_read_some(asio::buffer(buffer_), handle);
        else
            udp_.async_receive(asio::buffer(buffer_), handle);
        io_.restart();
        io_.run_until(deadline);
        if (!finished) {
            asio::error_code ignored;
            if (options_.tcp)
                tcp_.cancel(ignored);
            else
                udp_.cancel(ignored);
            io_.restart();
            io_.run(); // the cancelled handler
        }
    }

    const SendOptions &options_;
    std::string host_;
    unsigned short port_;
    asio::io_context io_;
    udp::socket udp_;
    tcp::socket tcp_;
    osc::Deframer deframer_;
    std::array<uint8_t, 65536> buffer_{};
};

} // namespace

int runSend(const SendOptions &o, std::string &err) {
    std::string host, why;
    unsigned short port = 0;
    if (!splitHostPort(o.host, host, port, why)) {
        err = o.host + ": " + why;
        return kSendUsage;
    }
    const std::string where = host + " port " + std::to_string(port);
    Link link(o, host, port);
    if (!link.connect(why)) {
        err = "cannot reach the relay at " + where + ": " + why;
        return kSendNoAnswer;
    }
    int status = kSendDone;
    bool first = true;
    for (const std::string &action : o.actions) {
        const actions::Action step = actions::read(action.c_str());
        if (step.kind == actions::Kind::Wait)
            clock::sleepMs(step.waitMs);
        if (step.kind != actions::Kind::Set && step.kind != actions::Kind::Reset)
            continue; // waited, or not an action letter (skipped, as farcuesend skips it)
        const bool set = step.kind == actions::Kind::Set;
        why.clear();
        const Question q = question(o.name, set, set ? o.confirmMs : 0);
        const Answer a = link.ask(request(q), q, why);
        if (!a.received) {
            err = "no answer from the relay at " + where +
                  (why.empty() ? " within the time-out (does it allow this machine?)" : ": " + why);
            return kSendNoAnswer;
        }
        const std::string quoted = text::quotedText(o.name);
        if (a.notConfirming) {
            err = "Cannot confirm - the relay at " + where +
                  " does not confirm sets (it is older "
                  "than --confirm); " +
                  (a.done ? quoted + " was set all the same" : "nothing was set");
            return kSendCannotConfirm;
        }
        switch (a.verdict.outcome) {
        case Verdict::Outcome::taken:
            first = false;
            continue;
        case Verdict::Outcome::notTaken:
            err = "Not taken - " + a.verdict.text(quoted);
            return kSendNotTaken;
        case Verdict::Outcome::cannotConfirm:
            err = "Cannot confirm - " + a.verdict.text(quoted);
            return kSendCannotConfirm;
        default:
            break;
        }
        if (!a.done) {
            // Nothing ran yet and the event is not there for us: farcuesend's 1.
            const bool missing =
                a.text.rfind("no such event", 0) == 0 || a.text.rfind("refused", 0) == 0;
            if (first && missing) {
                err = text::readableText(o.name) + ": " + a.text;
                return kSendNoSuchEvent;
            }
            err = text::readableText(o.name) + ": " + (set ? "set: " : "reset: ") + a.text;
            status = kSendActionFailed;
        }
        first = false;
    }
    return status;
}

} // namespace wl::relay
