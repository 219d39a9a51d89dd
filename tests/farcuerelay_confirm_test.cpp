// The relay's confirmed sets and the answers that farcuerelay send asks for:
// the verdicts over UDP and TCP against a stand-in event whose instances act
// at each read of its report, the bounds on confirms waiting, what becomes
// of one when the relay stops, the requests that are answered without
// --reply, and send's statuses against the relay core on real sockets, an
// older relay and a silent one.
#include <gtest/gtest.h>

#include <array>
#include <asio.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "farcuerelay/confirm_timer.h"
#include "farcuerelay/request_form.h"
#include "farcuerelay/send/send.h"
#include "farcuerelay/sockets/osc_server.h"
#include "standin/standin_host.h"
#include "tests/support/farcuein_host.h"
#include "tests/support/relay_stand_ins.h"
#include "tests/support/unique_name.h"

namespace {

using wl::osc::Argument;
using wl::osc::Bytes;
using wl::osc::Message;
using wl::osc::Packet;
using wl::osc::TimeTag;
using Report = wl::channel::Report;

// One event, "GO", and what its instances do, seen at each read of its
// report (so a relay on its own thread drives them, and nothing races): an
// instance whose audio runs makes a process call and takes a set that
// waits; one whose audio stopped does nothing.
class InstanceWorld final : public wl::channel::ToolSide {
  public:
    enum class Instances { none, pulsed, stopped, continuousHolding, tooOld };
    explicit InstanceWorld(Instances kind) : kind_(kind) {
        report_.known = true;
        report_.holders = kind == Instances::none || kind == Instances::tooOld ? 0 : 1;
        report_.continuous = kind == Instances::continuousHolding ? 1 : 0;
        report_.pulsed = report_.holders - report_.continuous;
        set_ = kind == Instances::continuousHolding; // held high, its take long past
    }
    std::string log; // "set;reset;"
    int open = 0;

    wl::channel::ChannelHandle openExisting(const char *objectName) override {
        if (std::string(objectName) != "WL_FARCUE_IN_GO")
            return nullptr;
        ++open;
        return reinterpret_cast<wl::channel::ChannelHandle>(&report_);
    }
    bool set(wl::channel::ChannelHandle) override {
        log += "set;";
        set_ = true;
        return true;
    }
    bool reset(wl::channel::ChannelHandle) override {
        log += "reset;";
        set_ = false;
        return true;
    }
    void close(wl::channel::ChannelHandle) override { --open; }
    bool test(wl::channel::ChannelHandle) override { return set_; }
    bool report(wl::channel::ChannelHandle, Report &out) override {
        out = Report{};
        if (kind_ == Instances::tooOld)
            return false;
        if (kind_ == Instances::pulsed || kind_ == Instances::continuousHolding)
            ++report_.calls;
        if (kind_ == Instances::pulsed && set_) {
            ++report_.takes;
            set_ = false;
        }
        out = report_;
        return true;
    }
    bool isSet() const { return set_; }

  private:
    Instances kind_;
    Report report_;
    bool set_ = false;
};
using Instances = InstanceWorld::Instances;

Bytes confirmRequest(const std::string &name, int32_t ms, uint32_t number = 7) {
    return wl::relay::askingPacket({"/farcue/set", {Argument::string(name), Argument::int32(ms)}},
                                   wl::relay::askingTag(number), wl::relay::kConfirmingDepth);
}

// "/farcue/taken GO i12 t", the int and the tag's presence only.
std::string answerText(const Bytes &bytes) {
    const wl::osc::DecodeResult d = wl::osc::decode(bytes);
    if (!d.ok() || d.packet.kind != Packet::Kind::Message)
        return "not a message";
    std::string text = d.packet.message.address;
    for (const Argument &a : d.packet.message.arguments) {
        if (a.type == wl::osc::Type::String)
            text += " " + std::get<std::string>(a.value);
        else if (a.type == wl::osc::Type::Int32)
            text += " i";
        else if (a.type == wl::osc::Type::Time)
            text += std::get<TimeTag>(a.value) == wl::relay::askingTag(7) ? " tag" : " other tag";
    }
    return text;
}

wl::relay::Source udpSource(const std::string &address = "127.0.0.1") {
    wl::relay::Source s;
    s.address = {0, 0, 0,    0,    0,   0, 0, 0,
                 0, 0, 0xff, 0xff, 127, 0, 0, static_cast<uint8_t>(address == "127.0.0.1" ? 1 : 2)};
    s.text = "udp " + address + ":5000";
    return s;
}

// The relay core with the world behind it, on a manual clock; no --reply.
struct ConfirmRig {
    explicit ConfirmRig(Instances kind, bool reply = false)
        : world(kind), log(clock), relay(settings(reply), world, clock, log, &replies) {}
    static wl::relay::RelaySettings settings(bool reply) {
        wl::relay::RelaySettings s;
        s.rate = 1e6;
        s.reply = reply;
        return s;
    }
    void receive(const Bytes &b, const wl::relay::Source &from) {
        relay.receive(b.data(), b.size(), from);
    }
    // Looks as the relay's timer does, until no confirm waits (or 400 s).
    void lookUntilDecided() {
        for (int i = 0; i < 80000 && relay.confirming() > 0; ++i) {
            clock.advance(wl::relay::kConfirmLookSeconds);
            relay.lookAtConfirms();
        }
    }
    wl::test::ManualClock clock;
    InstanceWorld world;
    wl::test::KeptReplies replies;
    wl::test::KeptLog log;
    wl::relay::Relay relay;
};

// Each kind of instance, asked over UDP (the answer no larger than the
// request) and TCP: the answer, what was done to the event, and that
// nothing is left set to fire late.
TEST(FarcuerelayConfirm, VerdictsOverUdpAndTcp) {
    const struct Case {
        Instances kind;
        std::string answer;
        std::string calls;
        bool setAfter;
        std::string logged;
    } cases[] = {
        {Instances::pulsed, "/farcue/taken GO i tag", "set;", false, "\"GO\": done: taken after "},
        {Instances::none, "/farcue/nottaken GO no-holder withdrawn i tag", "set;reset;", false,
         "not taken: no instance holds \"GO\"; the set was withdrawn"},
        {Instances::stopped, "/farcue/nottaken GO audio-stopped withdrawn i tag", "set;reset;",
         false, "not taken: audio stopped: no process call for 0.5 s; the set was withdrawn"},
        {Instances::continuousHolding, "/farcue/nottaken GO already-set left-set i tag", "set;",
         true, "\"GO\" was left set, as it was before this set"},
        {Instances::tooOld, "/farcue/nottaken GO no-report none i tag", "", false,
         "cannot confirm: \"GO\" has no report"},
    };
    for (const Case &c : cases) {
        for (const bool tcp : {false, true}) {
            const std::string what = c.answer + (tcp ? " over TCP" : " over UDP");
            ConfirmRig rig(c.kind);
            wl::relay::Source from = tcp ? wl::test::tcpSource(3) : udpSource();
            const Bytes request = confirmRequest("GO", 500);
            rig.receive(request, from);
            rig.lookUntilDecided();
            ASSERT_EQ(rig.replies.sent.size(), 1u) << what;
            EXPECT_EQ(answerText(rig.replies.sent[0]), c.answer) << what;
            EXPECT_LE(rig.replies.sent[0].size(), request.size()) << what;
            EXPECT_EQ(rig.world.log, c.calls) << what;
            EXPECT_EQ(rig.world.isSet(), c.setAfter) << what;
            EXPECT_EQ(rig.world.open, 0) << what << ": the event was left open";
            std::string lines;
            for (const std::string &line : rig.log.lines)
                lines += line + "\n";
            EXPECT_NE(lines.find(c.logged), std::string::npos) << what << "\n" << lines;
        }
    }
}

// The form's rules: the milliseconds 1 to 300000; a reset confirms
// nothing; a message outside the asking form is still answered, since a
// confirmed set asks for its answer.
TEST(FarcuerelayConfirm, FormAndMilliseconds) {
    const struct Case {
        const char *what;
        Message message;
        std::string answer; // its first word, if any
        std::string calls;
    } cases[] = {
        {"0 ms",
         {"/farcue/set", {Argument::string("GO"), Argument::int32(0)}},
         "/farcue/error",
         ""},
        {"300001 ms",
         {"/farcue/set", {Argument::string("GO"), Argument::int32(300001)}},
         "/farcue/error",
         ""},
        {"a float",
         {"/farcue/set", {Argument::string("GO"), Argument::float32(5)}},
         "/farcue/error",
         ""},
        {"a reset with ms: refused, and answered only with --reply",
         {"/farcue/reset", {Argument::string("GO"), Argument::int32(5)}},
         "",
         ""},
        {"300000 ms, a bare bundle",
         {"/farcue/set", {Argument::string("GO"), Argument::int32(300000)}},
         "/farcue/nottaken",
         "set;reset;"},
    };
    for (const Case &c : cases) {
        ConfirmRig rig(Instances::stopped);
        Bytes request;
        ASSERT_TRUE(wl::osc::encode(
            Packet::bundle(TimeTag::immediately(),
                           {Packet::bundle(TimeTag::immediately(), {Packet::of(c.message)}),
                            Packet::bundle(TimeTag::immediately(), {})}),
            request));
        rig.receive(request, wl::test::tcpSource(3));
        rig.lookUntilDecided();
        ASSERT_EQ(rig.replies.sent.size(), c.answer.empty() ? 0u : 1u) << c.what;
        if (c.answer.empty())
            continue;
        const std::string text = answerText(rig.replies.sent[0]);
        EXPECT_EQ(text.substr(0, text.find(' ')), c.answer) << c.what << ": " << text;
        EXPECT_EQ(rig.world.log, c.calls) << c.what;
    }
}

// Requests in the asking form are answered without --reply (a sender that
// retried a set it thought unanswered would fire the cue twice); other
// messages only with it. Over UDP, only as large as the request.
TEST(FarcuerelayConfirm, AskingRequestsAreAnsweredWithoutReply) {
    const Message set{"/farcue/set", {Argument::string("GO")}};
    const Bytes asking =
        wl::relay::askingPacket(set, wl::relay::askingTag(7), wl::relay::kAskingDepth);
    Bytes once, plain;
    // One bundle at that second is not the form; nor a bundle of today.
    ASSERT_TRUE(wl::osc::encode(Packet::bundle(wl::relay::askingTag(7), {Packet::of(set)}), once));
    ASSERT_TRUE(
        wl::osc::encode(Packet::bundle(TimeTag::immediately(),
                                       {Packet::bundle(TimeTag::immediately(), {Packet::of(set)})}),
                        plain));
    const struct Case {
        const Bytes &request;
        bool reply;
        std::string answer; // none when empty
    } cases[] = {{asking, false, "/farcue/done GO set tag"},
                 {once, false, ""},
                 {plain, false, ""},
                 {plain, true, "/farcue/done GO set"}};
    for (const Case &c : cases) {
        for (const bool tcp : {false, true}) {
            ConfirmRig rig(Instances::pulsed, c.reply);
            rig.receive(c.request, tcp ? wl::test::tcpSource(3) : udpSource());
            EXPECT_EQ(rig.world.log, "set;");
            ASSERT_EQ(rig.replies.sent.size(), c.answer.empty() ? 0u : 1u) << c.answer << tcp;
            if (!c.answer.empty()) {
                EXPECT_EQ(answerText(rig.replies.sent[0]), c.answer);
                EXPECT_LE(rig.replies.sent[0].size(), c.request.size());
            }
        }
    }
}

// One address holds a quarter of the confirms that may wait; another still
// gets its place. A relay that stops withdraws the sets it waited on.
TEST(FarcuerelayConfirm, BoundedAndWithdrawnWhenTheRelayStops) {
    wl::test::ManualClock clock;
    InstanceWorld world(Instances::stopped);
    wl::test::KeptReplies replies;
    wl::test::KeptLog log(clock);
    auto relay = std::make_unique<wl::relay::Relay>(ConfirmRig::settings(false), world, clock, log,
                                                    &replies);
    const auto receive = [&](const std::string &from) {
        const Bytes request = confirmRequest("GO", 300000);
        relay->receive(request.data(), request.size(), udpSource(from));
    };
    for (size_t i = 0; i < wl::relay::kMaxConfirmsPerAddress + 1; ++i)
        receive("127.0.0.1");
    EXPECT_EQ(relay->confirming(), wl::relay::kMaxConfirmsPerAddress);
    ASSERT_EQ(replies.sent.size(), 1u);
    EXPECT_EQ(answerText(replies.sent[0]), "/farcue/error GO refused tag");
    EXPECT_NE(log.last().find("already 16 confirmed sets waiting from this address"),
              std::string::npos)
        << log.last();
    receive("127.0.0.2");
    EXPECT_EQ(relay->confirming(), wl::relay::kMaxConfirmsPerAddress + 1);

    // The first set was ours alone; the later ones found it set already.
    world.log.clear();
    relay.reset(); // as the relay stops
    EXPECT_EQ(world.log, "reset;");
    EXPECT_EQ(world.open, 0);
    EXPECT_FALSE(world.isSet());
}

// Through the real channel and the built module, Pulsed and Continuous: a
// set its process calls take is confirmed; with the host's audio stopped it
// is withdrawn, and when the audio starts again nothing fires late.
TEST(FarcuerelayConfirm, TheBuiltModuleTakesOrTheSetIsWithdrawn) {
    for (const uint16_t mode : {uint16_t{0}, uint16_t{1}}) {
        for (const bool audio : {true, false}) {
            const std::string what = std::string(mode == 0 ? "Pulsed" : "Continuous") +
                                     (audio ? ", audio running" : ", audio stopped");
            wl::test::FarcueInSettings module;
            module.rate = 1000.0f;
            module.checkDelay = 0.0f;
            module.mode = mode;
            module.eventName = wl::test::uniqueName("confirm");
            wl::standin::Instance host(wl::test::farcueIn(), 7, 1);
            ASSERT_TRUE(wl::test::openFarcueIn(host, module));
            host.process(0, 1); // the host ran before, then maybe stopped

            wl::test::ManualClock clock;
            wl::test::KeptReplies replies;
            wl::test::KeptLog log(clock);
            wl::relay::SystemEventChannel channel;
            wl::relay::Relay relay(ConfirmRig::settings(false), channel, clock, log, &replies);
            const Bytes request = confirmRequest(module.eventName, 100);
            relay.receive(request.data(), request.size(), wl::test::tcpSource(3));
            // A block a millisecond while the audio runs, and a look at each.
            for (int ms = 0; ms < 200 && relay.confirming() > 0; ++ms) {
                if (audio)
                    host.process(0, 1);
                clock.advance(0.001);
                relay.lookAtConfirms();
            }
            ASSERT_EQ(replies.sent.size(), 1u) << what;
            const std::string answer = answerText(replies.sent[0]);
            EXPECT_EQ(answer, audio ? "/farcue/taken " + module.eventName + " i tag"
                                    : "/farcue/nottaken " + module.eventName +
                                          " audio-stopped withdrawn i tag")
                << what;
            // The audio runs on, or starts again: nothing left to fire late.
            float high = 0;
            for (int ms = 0; ms < 50; ++ms) {
                host.process(0, 1);
                high = std::max(high, host.buffer(wl::test::kOutput)[0]);
            }
            EXPECT_EQ(high, audio ? module.high : module.low) << what; // its pulse, or its hold
        }
    }
}

// ---- farcuerelay send --confirm

// The relay core on a real socket of its own thread, the world behind it.
class SocketRelay {
  public:
    explicit SocketRelay(Instances kind) : world_(kind), log_(manual_), server_(io_, log_) {
        std::string why;
        EXPECT_TRUE(server_.open({"127.0.0.1"}, 0, why)) << why;
        relay_ = std::make_unique<wl::relay::Relay>(ConfirmRig::settings(false), world_, clock_,
                                                    log_, &server_.replies());
        timer_ = std::make_unique<wl::relay::ConfirmTimer>(io_, *relay_, log_);
        server_.start(*relay_);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SocketRelay() { stop(); }
    void stop() {
        if (!thread_.joinable())
            return;
        io_.stop();
        thread_.join();
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }
    // After stop().
    const InstanceWorld &world() const { return world_; }

  private:
    InstanceWorld world_;
    wl::test::ManualClock manual_;
    wl::relay::Clock clock_;
    wl::test::KeptLog log_;
    asio::io_context io_;
    wl::relay::OscServer server_;
    std::unique_ptr<wl::relay::Relay> relay_;
    std::unique_ptr<wl::relay::ConfirmTimer> timer_;
    std::thread thread_;
};

// A UDP stand-in for a relay older than confirmed sets: it refuses the form
// with an error about /farcue/set, or says nothing (no --reply).
class OlderRelay {
  public:
    explicit OlderRelay(bool answers)
        : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          thread_([this, answers] {
              std::array<uint8_t, 2048> buffer{};
              asio::ip::udp::endpoint from;
              asio::error_code e;
              const size_t n = socket_.receive_from(asio::buffer(buffer), from, 0, e);
              const wl::osc::DecodeResult d = wl::osc::decode(buffer.data(), n);
              if (e || !answers || !d.ok() || stopping_)
                  return;
              Bytes reply;
              wl::osc::encode(
                  Packet::of(Message{"/farcue/error",
                                     {Argument::string("/farcue/set"), Argument::string("refused"),
                                      Argument::time(d.packet.time)}}),
                  reply);
              socket_.send_to(asio::buffer(reply), from, 0, e);
          }) {}
    ~OlderRelay() {
        stopping_ = true;
        asio::error_code e;
        asio::ip::udp::socket poke(io_);
        poke.open(asio::ip::udp::v4(), e);
        poke.send_to(asio::buffer("x", 1), socket_.local_endpoint(), 0, e);
        thread_.join();
    }
    std::string host() const {
        return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port());
    }

  private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

TEST(FarcuerelaySendConfirm, StatusesMirrorFarcuesend) {
    const struct Case {
        Instances kind;
        std::vector<std::string> actions;
        int status;
        std::string error; // part of the line
        std::string calls;
    } cases[] = {
        {Instances::pulsed, {"s", "d5", "s"}, wl::relay::kSendDone, "", "set;set;"},
        {Instances::stopped,
         {"s", "s"},
         wl::relay::kSendNotTaken,
         "Not taken - audio stopped: no process call for ",
         "set;reset;"},
        {Instances::none,
         {"r", "s"},
         wl::relay::kSendNotTaken,
         "Not taken - no instance holds \"GO\"; the set was withdrawn",
         "reset;set;reset;"},
        {Instances::tooOld,
         {"s"},
         wl::relay::kSendCannotConfirm,
         "Cannot confirm - \"GO\" has no report",
         ""},
    };
    for (const Case &c : cases) {
        for (const bool tcp : {false, true}) {
            SocketRelay relay(c.kind);
            wl::relay::SendOptions o;
            o.host = relay.host();
            o.name = "GO";
            o.actions = c.actions;
            o.tcp = tcp;
            o.confirmMs = 200;
            o.timeoutSeconds = 2;
            std::string err;
            EXPECT_EQ(wl::relay::runSend(o, err), c.status) << c.error << tcp << ": " << err;
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
            relay.stop();
            EXPECT_EQ(relay.world().log, c.calls) << c.error << tcp;
        }
    }
    // An older relay never makes a confirmed set "taken": it refused the
    // form (nothing set), or said nothing at all.
    for (const bool answers : {true, false}) {
        OlderRelay old(answers);
        wl::relay::SendOptions o;
        o.host = old.host();
        o.name = "GO";
        o.actions = {"s"};
        o.confirmMs = 100;
        o.timeoutSeconds = 0.3;
        std::string err;
        EXPECT_EQ(wl::relay::runSend(o, err),
                  answers ? wl::relay::kSendCannotConfirm : wl::relay::kSendNoAnswer)
            << err;
        EXPECT_NE(err.find(answers ? "does not confirm sets (it is older than --confirm); "
                                     "nothing was set"
                                   : "no answer"),
                  std::string::npos)
            << err;
    }
}

} // namespace
