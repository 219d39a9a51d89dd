// farcuerelay's packet handling in-process, through stand-ins for the
// channel, the clock and the replies; and its option checks.
#include "farcuerelay/relay.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "farcuerelay/address_rules.h"
#include "farcuerelay/allow_list.h"
#include "farcuerelay/app.h"
#include "farcuerelay/limits.h"
#include "farcuerelay/server.h"
#include "osc/packet.h"
#include "osc/stream_framing.h"
#include "osc/time_tag.h"
#include "tests/support/relay_stand_ins.h"
#include "wlhost/glob.h"

namespace {

using wl::osc::Argument;
using wl::osc::Bytes;
using wl::osc::Message;
using wl::osc::Packet;
using wl::osc::TimeTag;

Bytes encoded(const Packet &p) {
    Bytes out;
    EXPECT_TRUE(wl::osc::encode(p, out));
    return out;
}
Bytes message(const std::string &address, std::vector<Argument> args = {}) {
    return encoded(Packet::of(Message{address, std::move(args)}));
}
TimeTag tagAt(double secondsSince1970) {
    using namespace std::chrono;
    return wl::osc::toTimeTag(system_clock::time_point(
        duration_cast<system_clock::duration>(duration<double>(secondsSince1970))));
}

wl::relay::AddressBytes addressOf(const std::string &text) {
    wl::relay::AddressBytes a{};
    EXPECT_TRUE(wl::relay::parseAddress(text, a)) << text;
    return a;
}

// A relay over the stand-ins, with the events GO, STOP and "Stage Left".
struct RelayRig {
    explicit RelayRig(wl::relay::RelaySettings s = {})
        : log(clock), relay(withDefaults(s), channel, clock, log, &replies) {
        channel.events = {"GO", "STOP", "Stage Left", "a/b #*,"};
    }
    static wl::relay::RelaySettings withDefaults(wl::relay::RelaySettings s) {
        if (s.rate == 0)
            s.rate = 1e6;
        return s;
    }
    void send(const Bytes &bytes, const std::string &from = "127.0.0.1") {
        wl::relay::Source source;
        source.address = addressOf(from);
        source.text = "udp " + from + ":5000";
        relay.receive(bytes.data(), bytes.size(), source);
    }
    wltest::ManualClock clock;
    wltest::RecordingEventChannel channel;
    wltest::KeptReplies replies;
    wltest::KeptLog log;
    wl::relay::Relay relay;
};

// ------------------------------------------------------- address rules

struct RuleCase {
    const char *what;
    std::string address;
    std::vector<Argument> args;
    std::string calls;  // what the channel saw
    std::string result; // the end of the log line
};

TEST(FarcuerelayRules, AddressesAndArgumentsAsOneTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const RuleCase cases[] = {
        {"no argument sets", "/farcue/GO", {}, "set GO;", ": done"},
        {"i 1 sets", "/farcue/GO", {Argument::int32(1)}, "set GO;", ": done"},
        {"i 0 resets", "/farcue/GO", {Argument::int32(0)}, "reset GO;", ": done"},
        {"i -3 sets", "/farcue/GO", {Argument::int32(-3)}, "set GO;", ": done"},
        {"h sets", "/farcue/GO", {Argument::int64(1LL << 40)}, "set GO;", ": done"},
        {"f 0 resets", "/farcue/GO", {Argument::float32(0.0f)}, "reset GO;", ": done"},
        {"f -0 resets", "/farcue/GO", {Argument::float32(-0.0f)}, "reset GO;", ": done"},
        {"f 0.5 sets", "/farcue/GO", {Argument::float32(0.5f)}, "set GO;", ": done"},
        {"d 1 sets", "/farcue/GO", {Argument::float64(1.0)}, "set GO;", ": done"},
        {"T sets", "/farcue/GO", {Argument::boolean(true)}, "set GO;", ": done"},
        {"F resets", "/farcue/GO", {Argument::boolean(false)}, "reset GO;", ": done"},
        {"not a number is refused",
         "/farcue/GO",
         {Argument::float32(nan)},
         "",
         "arguments not understood (none, or one of i h f d T F)"},
        {"a string is refused",
         "/farcue/GO",
         {Argument::string("1")},
         "",
         "arguments not understood (none, or one of i h f d T F)"},
        {"two arguments are refused",
         "/farcue/GO",
         {Argument::int32(1), Argument::int32(1)},
         "",
         "arguments not understood (none, or one of i h f d T F)"},
        {"set by string",
         "/farcue/set",
         {Argument::string("Stage Left")},
         "set Stage Left;",
         ": done"},
        {"reset by string, odd bytes",
         "/farcue/reset",
         {Argument::string("a/b #*,")},
         "reset a/b #*,;",
         ": done"},
        {"set by symbol", "/farcue/set", {Argument::symbol("GO")}, "set GO;", ": done"},
        {"set without its name",
         "/farcue/set",
         {},
         "",
         "expects one string argument, the event name"},
        {"set with a number",
         "/farcue/set",
         {Argument::int32(1)},
         "",
         "expects one string argument, the event name"},
        {"no such event", "/farcue/NOSUCH", {}, "", "set \"NOSUCH\": no such event"},
        // The live names it may have meant: case and blanks around apart.
        {"no such event, the case apart", "/farcue/go", {}, "", ": no such event (live: \"GO\")"},
        {"no such event, blanks and case apart",
         "/farcue/reset",
         {Argument::string(" stage LEFT\t")},
         "",
         "reset \" stage LEFT\\x09\": no such event (live: \"Stage Left\")"},
        {"no such event, blanks within",
         "/farcue/set",
         {Argument::string("StageLeft")},
         "",
         "\"StageLeft\": no such event"},
        {"a deeper address", "/farcue/a/b", {}, "", "refused: unknown address"},
        {"another address", "/other", {}, "", "refused: unknown address"},
        {"the prefix alone", "/farcue/", {}, "", "refused: unknown address"},
        {"a pattern with nothing known",
         "/farcue/*",
         {},
         "",
         "refused: the pattern matches no known address"},
    };
    for (const RuleCase &c : cases) {
        RelayRig rig;
        rig.send(message(c.address, c.args));
        EXPECT_EQ(rig.channel.log, c.calls) << c.what;
        ASSERT_EQ(rig.log.lines.size(), 1u) << c.what;
        const std::string line = rig.log.last();
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), c.result.size())), c.result)
            << c.what << ": " << line;
        EXPECT_EQ(rig.channel.openHandles, 0) << c.what << ": a channel was left open";
    }
}

TEST(FarcuerelayRules, NamesMappingsAndPatterns) {
    wl::relay::RelaySettings s;
    s.nameGlobs = {"GO", "STOP", "Stage*"};
    s.mappings = {{"/1/push1", "GO"}, {"/1/push2", "STOP"}, {"/2/fader", "Stage Left"}};
    struct Case {
        std::string address;
        std::vector<Argument> args;
        std::string calls;
    } cases[] = {
        {"/1/push1", {}, "set GO;"},
        {"/1/push1", {Argument::float32(0)}, "reset GO;"},
        {"/1/push*", {Argument::int32(1)}, "set GO;set STOP;"},
        {"/farcue/{GO,STOP}", {}, "set GO;set STOP;"},
        {"/farcue/?O", {}, "set GO;"},
        {"/[12]/*", {Argument::boolean(false)}, "reset GO;reset STOP;reset Stage Left;"},
        {"/farcue/set", {Argument::string("Stage Left")}, "set Stage Left;"},
        {"/farcue/set", {Argument::string("a/b #*,")}, ""}, // not among --names
        {"/farcue/NOSUCH", {}, ""},                         // not among --names either
        {"/farcue/[", {}, ""},                              // a malformed pattern
    };
    for (const Case &c : cases) {
        RelayRig rig(s);
        rig.send(message(c.address, c.args));
        EXPECT_EQ(rig.channel.log, c.calls) << c.address << ": " << rig.log.last();
    }
    RelayRig rig(s);
    rig.send(message("/farcue/NOSUCH"));
    EXPECT_NE(rig.log.last().find("refused: the name is not among --names"), std::string::npos);
}

TEST(FarcuerelayRules, GlobsMapsAndRanges) {
    using wlhost::globMatch;
    EXPECT_TRUE(globMatch("*", "a/b c"));
    EXPECT_TRUE(globMatch("Stage*", "Stage Left"));
    EXPECT_TRUE(globMatch("[A-C]?", "B1"));
    EXPECT_FALSE(globMatch("[!A-C]?", "B1"));
    EXPECT_FALSE(globMatch("GO", "go"));
    EXPECT_TRUE(globMatch("[\x80-\xff]", "\xe9")); // byte values, not signed chars
    EXPECT_EQ(wlhost::globProblem("a[b"), "unclosed [");
    EXPECT_EQ(wlhost::globProblem("a[]]b"), "");

    std::vector<wl::relay::Mapping> maps;
    std::string why;
    ASSERT_TRUE(wl::relay::parseMapFile(
        "\xEF\xBB\xBF# surface\r\n\n  /1/push1=GO\r\n/1/push2=Stage Left # not a comment\n", maps,
        why))
        << why;
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0].name, "GO");
    EXPECT_EQ(maps[1].name, "Stage Left # not a comment");
    for (const char *bad : {"/1/push1 GO\n", "/1/pu*sh=GO\n", "1/push=GO\n", "/a=\n", "/a//b=X\n",
                            "/farcue/set=X\n"}) {
        maps.clear();
        EXPECT_FALSE(wl::relay::parseMapFile(bad, maps, why)) << bad;
        EXPECT_EQ(why.rfind("line 1: ", 0), 0u) << why;
    }

    struct RangeCase {
        const char *range;
        const char *address;
        bool in;
    } ranges[] = {
        {"192.168.1.0/24", "192.168.1.77", true},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.4", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"0.0.0.0/0", "::1", false},
        {"fd00::/8", "fd12::1", true},
        {"fd00::/8", "fe80::1", false},
        {"::/0", "1.2.3.4", true},
        {"127.0.0.1/32", "127.0.0.2", false},
        {"192.168.1.0/24", "::ffff:192.168.1.9", true},
    };
    for (const RangeCase &c : ranges) {
        wl::relay::Range r;
        ASSERT_TRUE(wl::relay::parseRange(c.range, r, why)) << c.range;
        EXPECT_EQ(wl::relay::inRange(r, addressOf(c.address)), c.in) << c.range << " " << c.address;
    }
    for (const char *bad : {"", "10.0.0.0/33", "::/129", "10.0.0/8", "10.0.0.0/", "10.0.0.0/-1",
                            "host.example/8", "10.0.0.0/8/8", "fe80::1%1", "010.0.0.1", "10.1",
                            "1.2.3.4.5", "256.0.0.1", " 10.0.0.1"}) {
        wl::relay::Range r;
        EXPECT_FALSE(wl::relay::parseRange(bad, r, why)) << bad;
    }
}

// ------------------------------------------------------- bundles and time

TEST(FarcuerelayBundles, InOrderAndTimedOnTheSystemClock) {
    RelayRig rig;
    const double now = rig.clock.system;
    // Immediately, in order, with a nested bundle in the past (at once too).
    rig.send(encoded(Packet::bundle(
        TimeTag::immediately(),
        {Packet::of({"/farcue/GO", {}}), Packet::of({"/farcue/STOP", {Argument::int32(0)}}),
         Packet::bundle(tagAt(now - 10), {Packet::of({"/farcue/GO", {Argument::int32(0)}})})})));
    EXPECT_EQ(rig.channel.log, "set GO;reset STOP;reset GO;");

    // Half a second ahead: held, carried out once its time has come.
    rig.channel.log.clear();
    rig.send(encoded(Packet::bundle(
        tagAt(now + 0.5), {Packet::of({"/farcue/GO", {}}), Packet::of({"/farcue/STOP", {}})})));
    EXPECT_EQ(rig.channel.log, "");
    EXPECT_NE(rig.log.last().find(": held: until "), std::string::npos) << rig.log.last();
    EXPECT_NEAR(rig.relay.nextDue(), now + 0.5, 1e-6);
    rig.clock.advance(0.499);
    rig.relay.runDue();
    EXPECT_EQ(rig.channel.log, "");
    rig.clock.advance(0.002);
    rig.relay.runDue();
    EXPECT_EQ(rig.channel.log, "set GO;set STOP;");
    EXPECT_EQ(rig.relay.pendingBundles(), 0u);
    EXPECT_TRUE(std::isinf(rig.relay.nextDue()));

    // More than an hour ahead: refused.
    rig.channel.log.clear();
    rig.send(encoded(Packet::bundle(tagAt(rig.clock.system + wl::relay::kMaxAheadSeconds + 5),
                                    {Packet::of({"/farcue/GO", {}})})));
    EXPECT_NE(rig.log.last().find("refused: time tag more than an hour ahead"), std::string::npos);
    EXPECT_EQ(rig.relay.pendingBundles(), 0u);

    // Held bundles are bounded.
    for (size_t i = 0; i < wl::relay::kMaxPendingBundles + 3; ++i)
        rig.send(encoded(Packet::bundle(tagAt(rig.clock.system + 10 + double(i)),
                                        {Packet::of({"/farcue/GO", {}})})));
    EXPECT_EQ(rig.relay.pendingBundles(), wl::relay::kMaxPendingBundles);
    EXPECT_NE(rig.log.last().find("timed bundles held"), std::string::npos) << rig.log.last();
}

// ------------------------------------------------------- bad packets

TEST(FarcuerelayPackets, MalformedOnesAreLoggedAndTheRelayGoesOn) {
    const std::vector<Bytes> bad = {
        {},                                       // empty
        {'x', 'y', 'z', 0},                       // not OSC
        {'/', 'a', 'b'},                          // not a multiple of 4
        {'/', 'f', 'o', 'o'},                     // no NUL
        {'/', 'a', 0, 0, ',', 'i', 0, 0},         // an int with no data
        {'/', 'a', 0, 0, ',', 'Q', 0, 0},         // an unknown type
        {'#', 'b', 'u', 'n', 'd', 'l', 'e', 0},   // a bundle cut short
        Bytes(wl::relay::kMaxPacketBytes + 4, 0), // too large
    };
    RelayRig rig;
    for (const Bytes &b : bad) {
        rig.send(b);
        EXPECT_NE(rig.log.last().find(": malformed: "), std::string::npos) << rig.log.last();
    }
    // Bundles nested too deep, and too many messages in one packet.
    Packet deep = Packet::of({"/farcue/GO", {}});
    for (int i = 0; i < wl::relay::kMaxBundleDepth + 1; ++i)
        deep = Packet::bundle(TimeTag::immediately(), {deep});
    rig.send(encoded(deep));
    EXPECT_NE(rig.log.last().find(": malformed: "), std::string::npos) << rig.log.last();
    std::vector<Packet> many(wl::relay::kMaxMessagesPerPacket + 1, Packet::of({"/farcue/GO", {}}));
    rig.send(encoded(Packet::bundle(TimeTag::immediately(), many)));
    EXPECT_NE(rig.log.last().find("refused: more than"), std::string::npos) << rig.log.last();
    EXPECT_EQ(rig.channel.log, "");

    rig.send(message("/farcue/GO"));
    EXPECT_EQ(rig.channel.log, "set GO;");
}

// ------------------------------------------------------- senders and rates

TEST(FarcuerelaySenders, AllowListAndRateLimit) {
    wl::relay::RelaySettings s;
    wl::relay::Range only;
    std::string why;
    ASSERT_TRUE(wl::relay::parseRange("127.0.0.1/32", only, why));
    s.allowed = {only};
    s.rate = 10;
    RelayRig rig(s);
    rig.send(message("/farcue/GO"), "127.0.0.2");
    EXPECT_EQ(rig.channel.log, "");
    EXPECT_NE(rig.log.last().find("dropped: the sender is outside the allowed addresses"),
              std::string::npos);
    for (int i = 0; i < 12; ++i)
        rig.send(message("/farcue/GO"));
    EXPECT_EQ(rig.relay.counts().done, 10u);
    EXPECT_NE(rig.log.last().find("dropped: over the rate limit"), std::string::npos);
    rig.clock.advance(0.5); // five more
    for (int i = 0; i < 6; ++i)
        rig.send(message("/farcue/GO"));
    EXPECT_EQ(rig.relay.counts().done, 15u);

    // What the transport finds malformed counts against the rate as well.
    RelayRig flooded(s);
    wl::relay::Source from;
    from.address = addressOf("127.0.0.1");
    from.text = "tcp 127.0.0.1:5000";
    for (int i = 0; i < 50; ++i)
        flooded.relay.malformed(from, "frame longer than 8192 bytes");
    EXPECT_EQ(flooded.relay.counts().malformed, 10u);
    EXPECT_LT(flooded.log.lines.size(), 25u);
    flooded.send(message("/farcue/GO"));
    EXPECT_EQ(flooded.channel.log, "");

    // A pattern compared with many mapped addresses costs as many messages.
    wl::relay::RelaySettings mapped = s;
    for (int i = 0; i < 20 * 64; ++i)
        mapped.mappings.push_back({"/m/" + std::to_string(i), "GO"});
    RelayRig patterns(mapped);
    patterns.send(message("/m/[!0-9]*"));
    EXPECT_NE(patterns.log.last().find("matches no known address"), std::string::npos);
    patterns.send(message("/m/1"));
    EXPECT_EQ(patterns.channel.log, "");
    EXPECT_NE(patterns.log.last().find("over the rate limit"), std::string::npos);

    // Without --allow: loopback only.
    RelayRig open;
    open.send(message("/farcue/GO"), "::1");
    open.send(message("/farcue/GO"), "192.168.1.2");
    EXPECT_EQ(open.channel.log, "set GO;");
}

// A TCP peer that trickles bytes which never end a packet loses its place as
// one that says nothing does; a packet now and then keeps it.
TEST(FarcuerelaySenders, TricklingTcpPeerIsClosed) {
    asio::io_context io;
    wltest::ManualClock clock;
    wltest::KeptLog log(clock);
    wltest::RecordingEventChannel channel;
    channel.events = {"GO"};
    wl::relay::Server server(io, log, 0.5);
    std::string why;
    ASSERT_TRUE(server.open({"127.0.0.1"}, 0, why)) << why;
    wl::relay::Relay relay(RelayRig::withDefaults({}), channel, clock, log, &server.replies());
    server.start(relay);

    const Bytes go = message("/farcue/GO");
    Bytes framed;
    ASSERT_TRUE(wl::osc::appendFramed(wl::osc::Framing::LengthPrefixed, go, framed));
    struct Peer {
        explicit Peer(asio::io_context &io) : socket(io), timer(io) {}
        asio::ip::tcp::socket socket;
        asio::steady_timer timer;
        std::array<uint8_t, 16> in{};
        double closedAfter = -1;
        int sent = 0;
    };
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // One trickles a SLIP frame that never ends; the other sends a whole
    // packet each time.
    Peer trickler(io), steady(io);
    std::function<void(Peer &, bool)> drip = [&](Peer &p, bool whole) {
        p.timer.expires_after(std::chrono::milliseconds(50));
        p.timer.async_wait([&, whole](const asio::error_code &e) {
            if (e || p.closedAfter >= 0)
                return;
            const uint8_t trickle = p.sent == 0 ? uint8_t{0xC0} : uint8_t{'a'};
            ++p.sent;
            asio::error_code ignored;
            asio::write(p.socket, whole ? asio::buffer(framed) : asio::buffer(&trickle, 1),
                        ignored);
            drip(p, whole);
        });
    };
    for (Peer *p : {&trickler, &steady}) {
        p->socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
        p->socket.async_read_some(asio::buffer(p->in), [&, p](const asio::error_code &e, size_t) {
            if (e)
                p->closedAfter = elapsed();
        });
        drip(*p, p == &steady);
    }
    io.run_for(std::chrono::seconds(3));
    std::string lines;
    for (const std::string &line : log.lines)
        lines += line + "\n";
    EXPECT_GE(trickler.closedAfter, 0.4) << lines;
    EXPECT_LT(trickler.closedAfter, 2.5) << lines;
    EXPECT_LT(steady.closedAfter, 0) << "a peer that sends whole packets stays\n" << lines;
    EXPECT_GE(relay.counts().done, 2u);
    EXPECT_NE(lines.find("no whole packet for 0.5 s: closed"), std::string::npos) << lines;
}

// ------------------------------------------------------- replies

std::string replyText(const Bytes &b) {
    const wl::osc::DecodeResult d = wl::osc::decode(b);
    if (!d.ok() || d.packet.kind != Packet::Kind::Message)
        return "not a message";
    std::string text = d.packet.message.address;
    for (const Argument &a : d.packet.message.arguments)
        text += " " + std::get<std::string>(a.value);
    return text;
}

// An error for a missing name carries the live names it may have meant where
// the request leaves room, else the result alone.
TEST(FarcuerelayReplies, NoSuchEventNamesTheLiveNamesThatFit) {
    wl::relay::RelaySettings s;
    s.reply = true;
    const std::string shortAddress = "/cue/go/button1",
                      longAddress = "/cue/go/a/long/button/address";
    s.mappings = {{shortAddress, "go"}, {longAddress, "go"}};
    RelayRig rig(s);
    for (const std::string &address : {shortAddress, longAddress}) {
        rig.replies.sent.clear();
        const Bytes request =
            encoded(Packet::bundle(TimeTag::immediately(), {Packet::of({address, {}})}));
        rig.send(request);
        ASSERT_EQ(rig.replies.sent.size(), 1u) << address;
        EXPECT_EQ(replyText(rig.replies.sent[0]),
                  address == shortAddress ? "/farcue/error go no such event"
                                          : "/farcue/error go no such event (live: \"GO\")");
        EXPECT_LE(rig.replies.sent[0].size(), request.size());
    }
    // A flood of missing names lists a few times a second, not once a name.
    for (int i = 0; i < 50; ++i)
        rig.send(message("/farcue/missing" + std::to_string(i)));
    EXPECT_EQ(rig.channel.listings, 1);
    rig.clock.advance(1);
    rig.send(message("/farcue/missing"));
    EXPECT_EQ(rig.channel.listings, 2);
}

TEST(FarcuerelayReplies, AnswerNoLargerThanTheRequest) {
    wl::relay::RelaySettings s;
    s.reply = true;
    RelayRig rig(s);
    auto wrapped = [](const std::string &address, std::vector<Argument> args) {
        return encoded(
            Packet::bundle(TimeTag::immediately(), {Packet::of({address, std::move(args)})}));
    };
    const Bytes set = wrapped("/farcue/set", {Argument::string("GO")});
    rig.send(set);
    ASSERT_EQ(rig.replies.sent.size(), 1u);
    EXPECT_EQ(replyText(rig.replies.sent[0]), "/farcue/done GO set");
    EXPECT_LE(rig.replies.sent[0].size(), set.size());

    const Bytes missing = wrapped("/farcue/reset", {Argument::string("NOSUCH")});
    rig.send(missing);
    ASSERT_EQ(rig.replies.sent.size(), 2u);
    EXPECT_EQ(replyText(rig.replies.sent[1]), "/farcue/error NOSUCH no such event");
    EXPECT_LE(rig.replies.sent[1].size(), missing.size());

    // A long refusal is cut to its first word to fit.
    const Bytes odd = wrapped("/farcue/GO", {Argument::string("x")});
    rig.send(odd);
    ASSERT_EQ(rig.replies.sent.size(), 3u);
    EXPECT_EQ(replyText(rig.replies.sent[2]), "/farcue/error /farcue/GO refused");

    // A bare message is smaller than any answer: none is sent, the work is done.
    rig.send(message("/farcue/GO"));
    EXPECT_EQ(rig.replies.sent.size(), 3u);
    EXPECT_EQ(rig.relay.counts().done, 2u);

    // Many answers to one packet share its size.
    std::vector<Packet> four(4, Packet::of({"/farcue/set", {Argument::string("GO")}}));
    const Bytes bundle = encoded(Packet::bundle(TimeTag::immediately(), four));
    rig.replies.sent.clear();
    rig.send(bundle);
    size_t total = 0;
    for (const Bytes &b : rig.replies.sent)
        total += b.size();
    EXPECT_LE(total, bundle.size());
    EXPECT_GE(rig.replies.sent.size(), 1u);
}

// ------------------------------------------------------- options

TEST(FarcuerelayOptions, BadOnesStopBeforeAnythingListens) {
    struct Case {
        std::vector<const char *> args;
        std::string message; // part of the one error line
    } cases[] = {
        {{"listen", "--address", "0.0.0.0"}, "name who may send with --allow"},
        {{"listen", "--address", "not-an-address"}, "not an IPv4 or IPv6 address"},
        {{"listen", "--allow", "10.0.0.0/40"}, "--allow 10.0.0.0/40"},
        {{"listen", "--names", "[ab"}, "unclosed ["},
        {{"listen", "--map", "/1/push1"}, "expected ADDRESS=NAME"},
        {{"listen", "--map", "/a=X", "--map", "/a=Y"}, "/a is mapped twice"},
        {{"listen", "--names", "GO", "--map", "/a=STOP"}, "not among --names"},
        {{"listen", "--map-file", "/no/such/file"}, "cannot be read"},
        {{"listen", "--port", "65536"}, "out of range"},
        {{"listen", "--port", "0x10"}, "not a whole decimal number"},
        {{"listen", "--port", ""}, "--port : not a whole decimal number"},
        {{"listen", "--rate", ""}, "--rate : not a decimal number"},
        {{"listen", "--map-file", "."}, "is a folder"},
        {{"listen", "--rate", "0"}, "--rate 0"},
        {{"listen", "--bogus"}, "--bogus"},
        {{"send", "host:", "GO", "s"}, ""},
        {{"send", "--timeout", "nan", "h", "GO", "s"}, "not a decimal number"},
        {{"send", "h"}, "required"},
        {{"send", "h", "GO", "s", "--tcp"}, "--tcp: options go before HOST"},
        {{"send", "--timeout", "", "h", "GO", "s"}, "not a decimal number"},
    };
    for (const Case &c : cases) {
        std::vector<const char *> argv{"farcuerelay"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const wl::relay::CommandLine parsed =
            wl::relay::parseCommandLine(static_cast<int>(argv.size()), argv.data());
        if (std::string(c.args[0]) == "send" && c.message.empty()) {
            // HOST:PORT is checked when send runs: usage all the same.
            std::string err;
            ASSERT_EQ(parsed.command, wl::relay::CommandLine::Command::Send);
            EXPECT_EQ(wl::relay::runSend(parsed.send, err), wl::relay::kSendUsage);
            EXPECT_NE(err.find("no port after :"), std::string::npos) << err;
            continue;
        }
        EXPECT_EQ(parsed.command, wl::relay::CommandLine::Command::Exit) << c.message;
        EXPECT_EQ(parsed.status, 2) << c.message;
        EXPECT_TRUE(parsed.textIsError);
        EXPECT_NE(parsed.text.find(c.message), std::string::npos) << parsed.text;
        EXPECT_EQ(parsed.text.find('\n'), std::string::npos) << "one line: " << parsed.text;
    }
}

TEST(FarcuerelayOptions, HostAndPort) {
    struct Case {
        const char *text;
        bool ok;
        const char *host;
        unsigned short port;
    } cases[] = {
        {"studio", true, "studio", wl::relay::kDefaultPort},
        {"10.0.0.5:9001", true, "10.0.0.5", 9001},
        {"[::1]:7", true, "::1", 7},
        {"[fe80::1]", true, "fe80::1", wl::relay::kDefaultPort},
        {"::1", true, "::1", wl::relay::kDefaultPort},
        {"host:0", false, "", 0},
        {"host:70000", false, "", 0},
        {"host:12a", false, "", 0},
        {"[::1", false, "", 0},
        {":5000", false, "", 0},
    };
    for (const Case &c : cases) {
        std::string host, why;
        unsigned short port = 0;
        EXPECT_EQ(wl::relay::splitHostPort(c.text, host, port, why), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

} // namespace

namespace {

// ------------------------------------------------------- the log

TEST(FarcuerelayLog, OddBytesStayReadableInTextAndJson) {
    const std::string name = "a\"b\\c\x01\xff\xc3\xa9";
    for (const bool json : {false, true}) {
        wltest::ManualClock clock;
        wltest::RecordingEventChannel channel;
        channel.events = {name};
        wltest::KeptLog log(clock, json);
        wl::relay::Relay relay({}, channel, clock, log, nullptr);
        wl::relay::Source source;
        source.address = addressOf("127.0.0.1");
        source.text = "udp 127.0.0.1:5000";
        const Bytes b = encoded(Packet::of(Message{"/farcue/set", {Argument::string(name)}}));
        relay.receive(b.data(), b.size(), source);
        ASSERT_EQ(log.lines.size(), 1u);
        const std::string &line = log.lines[0];
        if (!json) {
            EXPECT_NE(line.find("set \"a\\\"b\\\\c\\x01\\xFF\xc3\xa9\": done"), std::string::npos)
                << line;
            continue;
        }
        const auto j = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line;
        EXPECT_EQ(j["name"], "a\"b\\c\x01\xef\xbf\xbd\xc3\xa9"); // U+FFFD for the stray byte
        EXPECT_EQ(j["result"], "done");
        EXPECT_EQ(j["time"], "2027-01-15T08:00:00.000Z");
    }
}

} // namespace
