// farcuerelay's packet handling in-process, through stand-ins for the
// channel, the clock and the replies; and its option checks.
#include "farcuerelay/relay.h"

#include <gtest/gtest.h>

#include <asio.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "farcuerelay/app.h"
#include "farcuerelay/limits.h"
#include "farcuerelay/rules/address_rules.h"
#include "farcuerelay/rules/allow_list.h"
#include "farcuerelay/rules/rate_limiter.h"
#include "farcuerelay/sockets/osc_server.h"
#include "osc/packet.h"
#include "osc/stream_framing.h"
#include "osc/time_tag.h"
#include "standin/standin_host.h"
#include "tests/support/farcuein_host.h"
#include "tests/support/held_channel.h"
#include "tests/support/relay_stand_ins.h"
#include "tests/support/unique_name.h"
#include "userinput/glob.h"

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
        source.ipv6Socket = from.find(':') != std::string::npos;
        source.port = 5000;
        source.text = "udp " + from + ":5000";
        relay.receive(bytes.data(), bytes.size(), source);
    }
    wl::test::ManualClock clock;
    wl::test::RecordingEventChannel channel;
    wl::test::KeptReplies replies;
    wl::test::KeptLog log;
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

// The channel uses a name's first 114 bytes: --names, mappings and the log
// judge those, not what follows them.
TEST(FarcuerelayRules, NamesAreJudgedAsTheChannelCutsThem) {
    const std::string kept(114, 'S');
    wl::relay::RelaySettings s;
    s.nameGlobs = {"*-ok"};
    s.mappings = {{"/1/push1", kept + "-ok"}};
    struct Case {
        const char *what;
        Bytes packet;
        bool reached; // the event under the cut name
    } cases[] = {
        {"set by string", message("/farcue/set", {Argument::string(kept + "-ok")}), false},
        {"by address", message("/farcue/" + kept + "-ok"), false},
    };
    for (const Case &c : cases) {
        RelayRig rig(s);
        rig.channel.events = {kept};
        rig.send(c.packet);
        EXPECT_EQ(rig.channel.log, c.reached ? "set " + kept + ";" : "") << c.what;
        ASSERT_FALSE(rig.log.lines.empty()) << c.what;
        EXPECT_NE(rig.log.last().find("\"" + kept + "\": refused: the name is not among --names"),
                  std::string::npos)
            << c.what << ": " << rig.log.last();
    }
    // A mapping is checked at start, as the channel will see it.
    EXPECT_EQ(wl::relay::AddressRules({"*-ok"}, s.mappings).mappingProblem(),
              "/1/push1=" + kept + ": the name is not among --names");

    // A glob that the cut name matches reaches the event, logged by that name.
    s.nameGlobs = {"S*"};
    RelayRig rig(s);
    rig.channel.events = {kept};
    rig.send(message("/farcue/set", {Argument::string(kept + "-secret")}));
    EXPECT_EQ(rig.channel.log, "set " + kept + ";");
    EXPECT_NE(rig.log.last().find("set \"" + kept + "\": done"), std::string::npos)
        << rig.log.last();
}

// What a mapping's last word says, and what stays part of the name.
TEST(FarcuerelayRules, MappingTriggerWords) {
    using wl::relay::Trigger;
    struct Case {
        const char *text;
        std::string name; // empty: refused
        Trigger trigger;
    } cases[] = {
        {"/1/push1=GO", "GO", Trigger::Hold},
        {"/1/push1=GO press", "GO", Trigger::Press},
        {"/1/push1=GO toggle", "GO", Trigger::Toggle},
        {"/1/push1=GO hold", "GO", Trigger::Hold},
        {"/1/push1=GO \t press  ", "GO", Trigger::Press},
        {"/1/push1=Stage Left", "Stage Left", Trigger::Hold},
        {"/1/push1=Stage Left press", "Stage Left", Trigger::Press},
        {"/1/push1=Big press hold", "Big press", Trigger::Hold},
        {"/1/push1=GO Press", "GO Press", Trigger::Hold}, // the words are lower case
        {"/1/push1=GO pressed", "GO pressed", Trigger::Hold},
        {"/1/push1=press", "press", Trigger::Hold}, // a name, not a trigger
        {"/1/push1= press", "", Trigger::Hold},
        {"/1/push1=GO=toggle", "GO=toggle", Trigger::Hold},
    };
    for (const Case &c : cases) {
        wl::relay::Mapping m;
        std::string why;
        const bool ok = wl::relay::parseMapping(c.text, m, why);
        EXPECT_EQ(ok, !c.name.empty()) << c.text << ": " << why;
        if (!ok)
            continue;
        EXPECT_EQ(m.address, "/1/push1") << c.text;
        EXPECT_EQ(m.name, c.name) << c.text;
        EXPECT_EQ(m.trigger, c.trigger) << c.text;
    }
    std::vector<wl::relay::Mapping> maps;
    std::string why;
    ASSERT_TRUE(wl::relay::parseMapFile("/1/push1=GO press\r\n/1/push2=Lights toggle\n", maps, why))
        << why;
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0].trigger, Trigger::Press);
    EXPECT_EQ(maps[1].name, "Lights");
    EXPECT_EQ(maps[1].trigger, Trigger::Toggle);

    // After --map, as one argument or two.
    const std::vector<std::vector<const char *>> commandLines = {
        {"farcuerelay", "listen", "--map", "/1/push1=GO press", "--map", "/1/push2=Lights"},
        {"farcuerelay", "listen", "--map", "/1/push1=GO", "press", "--map", "/1/push2=Lights"},
    };
    for (const std::vector<const char *> &argv : commandLines) {
        const wl::relay::CommandLine parsed =
            wl::relay::parseCommandLine(static_cast<int>(argv.size()), argv.data());
        ASSERT_EQ(parsed.command, wl::relay::CommandLine::Command::Listen) << parsed.text;
        ASSERT_EQ(parsed.listen.settings.mappings.size(), 2u);
        EXPECT_EQ(parsed.listen.settings.mappings[0].name, "GO");
        EXPECT_EQ(parsed.listen.settings.mappings[0].trigger, Trigger::Press);
        EXPECT_EQ(parsed.listen.settings.mappings[1].trigger, Trigger::Hold);
    }
}

std::string replyText(const Bytes &b); // with the replies' tests

// A surface button sends 1 on press and 0 on release: what each kind of
// mapping makes of that, directly and through a pattern, and how a toggle
// press flips the event as it stands, whoever changed it.
TEST(FarcuerelayRules, PressAndToggleMappingsOnPressAndRelease) {
    wl::relay::RelaySettings s;
    s.reply = true;
    s.mappings = {{"/1/push1", "GO", wl::relay::Trigger::Press},
                  {"/1/push2", "Stage Left", wl::relay::Trigger::Toggle},
                  {"/1/push3", "STOP", wl::relay::Trigger::Hold}};
    RelayRig rig(s);
    const Argument press = Argument::float32(1), release = Argument::float32(0);
    struct Step {
        std::string address;
        std::vector<Argument> args;
        std::string calls; // the channel calls this step adds
        std::string line;  // the end of its last log line
    } steps[] = {
        {"/1/push1", {press}, "set GO;", "\"/1/push1\" set \"GO\": done"},
        {"/1/push1",
         {release},
         "",
         "\"/1/push1\" reset \"GO\": ignored: a release, mapped with press"},
        {"/1/push1", {}, "set GO;", "set \"GO\": done"},
        {"/1/push2", {press}, "set Stage Left;", "set \"Stage Left\": done"},
        {"/1/push2", {release}, "", "ignored: a release, mapped with toggle"},
        {"/1/push2", {Argument::int32(1)}, "reset Stage Left;", "reset \"Stage Left\": done"},
        {"/1/push2", {Argument::boolean(true)}, "set Stage Left;", "set \"Stage Left\": done"},
        // Another address resets it: the next press sets it again.
        {"/farcue/reset", {Argument::string("Stage Left")}, "reset Stage Left;", ": done"},
        {"/1/push2", {press}, "set Stage Left;", "set \"Stage Left\": done"},
        // ...and sets it: the next press resets it.
        {"/farcue/set", {Argument::string("Stage Left")}, "set Stage Left;", ": done"},
        {"/1/push2", {press}, "reset Stage Left;", "reset \"Stage Left\": done"},
        // A pattern reaches each address with its own trigger.
        {"/1/push*", {release}, "reset STOP;", "reset \"STOP\": done"},
        {"/1/push*", {press}, "set GO;set Stage Left;set STOP;", "set \"STOP\": done"},
    };
    std::string calls;
    for (const Step &st : steps) {
        const size_t replies = rig.replies.sent.size();
        rig.send(encoded(
            Packet::bundle(TimeTag::immediately(), {Packet::of(Message{st.address, st.args})})));
        calls += st.calls;
        EXPECT_EQ(rig.channel.log, calls) << st.address;
        const std::string line = rig.log.last();
        EXPECT_EQ(line.substr(line.size() - std::min(line.size(), st.line.size())), st.line)
            << line;
        EXPECT_GT(rig.replies.sent.size(), replies) << st.address << ": every message is answered";
    }
    EXPECT_EQ(replyText(rig.replies.sent[1]), "/farcue/done GO ignored");
    EXPECT_EQ(rig.relay.counts().ignored, 4u);

    // Changed outside the relay between presses (farcuesend, the patch): each
    // press does the opposite of what it finds; an event that cannot be read
    // counts as not set. A press that finds no event calls nothing.
    RelayRig outside(s);
    outside.channel.events.clear();
    outside.send(message("/1/push2", {press}));
    outside.channel.events = {"Stage Left"};
    struct Outside {
        bool isSet, readable;
        const char *call;
    } const found[] = {
        {true, true, "reset Stage Left;"}, {true, true, "reset Stage Left;"},
        {false, true, "set Stage Left;"},  {false, true, "set Stage Left;"},
        {true, false, "set Stage Left;"},
    };
    for (const Outside &f : found) {
        outside.channel.isSet.clear();
        if (f.isSet)
            outside.channel.isSet.insert("Stage Left");
        outside.channel.testsWork = f.readable;
        outside.channel.log.clear();
        outside.send(message("/1/push2", {press}));
        EXPECT_EQ(outside.channel.log, f.call) << f.isSet << f.readable;
        EXPECT_EQ(outside.channel.isSet.count("Stage Left") > 0, !f.isSet || !f.readable);
    }
    EXPECT_EQ(outside.channel.openHandles, 0);

    // --quiet leaves ignored releases out, as it leaves out what went well.
    wl::test::ManualClock clock;
    wl::test::RecordingEventChannel channel;
    channel.events = {"GO"};
    wl::test::KeptLog quiet(clock, false, true);
    wl::relay::Relay relay(RelayRig::withDefaults(s), channel, clock, quiet, nullptr);
    wl::relay::Source source;
    source.address = addressOf("127.0.0.1");
    const Bytes up = message("/1/push1", {release});
    relay.receive(up.data(), up.size(), source);
    EXPECT_TRUE(quiet.lines.empty()) << quiet.last();
}

// A relay on the real channel, with these mappings, heard from loopback.
struct RealChannelRelay {
    explicit RealChannelRelay(std::vector<wl::relay::Mapping> mappings)
        : log(clock), relay(settings(std::move(mappings)), channel, clock, log, nullptr) {
        source.address = addressOf("127.0.0.1");
    }
    static wl::relay::RelaySettings settings(std::vector<wl::relay::Mapping> mappings) {
        wl::relay::RelaySettings s;
        s.mappings = std::move(mappings);
        return RelayRig::withDefaults(s);
    }
    void receive(const Bytes &bytes) { relay.receive(bytes.data(), bytes.size(), source); }
    wl::test::ManualClock clock;
    wl::test::KeptLog log;
    wl::relay::SystemEventChannel channel;
    wl::relay::Relay relay;
    wl::relay::Source source;
};

// A tap of 50 ms on a surface button mapped to a Pulsed instance: the
// release comes before the instance's next look and must not take the set
// away. Through the real channel and the built module, the taps falling at
// every phase of its check; "Check Delay" 5 s is the default.
TEST(FarcuerelayEndToEnd, EveryTapOnAPressMappingPulses) {
    for (const float checkDelay : {0.1f, 5.0f}) {
        wl::test::FarcueInSettings module;
        module.rate = 100.0f;
        module.checkDelay = checkDelay;
        module.pulseWidth = 0.1f;
        module.eventName = wl::test::uniqueName("tap");
        wl::standin::Instance host(wl::test::farcueIn(), 7, 1);
        ASSERT_TRUE(wl::test::openFarcueIn(host, module));

        RealChannelRelay rig({{"/1/push1", module.eventName, wl::relay::Trigger::Press}});
        const Bytes down = message("/1/push1", {Argument::float32(1)});
        const Bytes up = message("/1/push1", {Argument::float32(0)});

        // Taps further apart than a check and a pulse, each at another phase.
        const int taps = 10, every = static_cast<int>(checkDelay * module.rate) + 19;
        int pulses = 0;
        float last = module.low;
        for (int sample = 0; sample < taps * every; ++sample) {
            if (sample % every == 0)
                rig.receive(down);
            if (sample % every == 5) // 50 ms later
                rig.receive(up);
            host.process(0, 1);
            const float out = host.buffer(wl::test::kOutput)[0];
            pulses += out == module.high && last != module.high;
            last = out;
        }
        EXPECT_EQ(pulses, taps) << "Check Delay " << checkDelay;
        EXPECT_EQ(rig.relay.counts().done, static_cast<uint64_t>(taps));
        EXPECT_EQ(rig.relay.counts().ignored, static_cast<uint64_t>(taps));
    }
}

// Through the real channel: a toggle press reads the event through the
// relay's own handle, so what the module side did between presses counts.
TEST(FarcuerelayEndToEnd, TogglePressDoesTheOppositeOfTheEventsState) {
    const std::string name = wl::test::uniqueName("toggle");
    wl::test::HeldChannel patch(name);
    ASSERT_NE(patch.handle, nullptr);
    RealChannelRelay rig({{"/1/push1", name, wl::relay::Trigger::Toggle}});
    const Bytes press = message("/1/push1", {Argument::float32(1)});
    struct Step {
        const char *before; // what the patch does first: "", "set" or "reset"
        bool after;         // the event's state after the press
        const char *line;   // the end of the press's log line
    } const steps[] = {
        {"", true, "set"},      {"", false, "reset"},   {"set", false, "reset"},
        {"reset", true, "set"}, {"reset", true, "set"}, {"set", false, "reset"},
    };
    for (const Step &st : steps) {
        if (*st.before != '\0') {
            ASSERT_TRUE(std::string(st.before) == "set" ? patch.set() : patch.reset());
        }
        rig.receive(press);
        EXPECT_EQ(patch.isSet(), st.after) << st.before;
        const std::string line = std::string(st.line) + " \"" + name + "\": done";
        EXPECT_NE(rig.log.last().find(line), std::string::npos) << rig.log.last();
    }
}

TEST(FarcuerelayRules, GlobsMapsAndRanges) {
    EXPECT_TRUE(wl::input::globMatch("*", "a/b c"));
    EXPECT_TRUE(wl::input::globMatch("Stage*", "Stage Left"));
    EXPECT_TRUE(wl::input::globMatch("[A-C]?", "B1"));
    EXPECT_FALSE(wl::input::globMatch("[!A-C]?", "B1"));
    EXPECT_FALSE(wl::input::globMatch("GO", "go"));
    EXPECT_TRUE(wl::input::globMatch("[\x80-\xff]", "\xe9")); // byte values, not signed chars
    EXPECT_EQ(wl::input::globProblem("a[b"), "unclosed [");
    EXPECT_EQ(wl::input::globProblem("a[]]b"), "");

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

    // Held bundles are bounded: one address holds its share of them, and
    // the others still hold theirs until all together hold the total.
    const auto hold = [&](size_t i, const std::string &from) {
        rig.send(encoded(Packet::bundle(tagAt(rig.clock.system + 10 + double(i)),
                                        {Packet::of({"/farcue/GO", {}})})),
                 from);
    };
    for (size_t i = 0; i < wl::relay::kMaxPendingBundlesPerAddress + 3; ++i)
        hold(i, "127.0.0.1");
    EXPECT_EQ(rig.relay.pendingBundles(), wl::relay::kMaxPendingBundlesPerAddress);
    EXPECT_NE(rig.log.last().find("timed bundles held from this address"), std::string::npos)
        << rig.log.last();
    for (size_t i = 0; i < wl::relay::kMaxPendingBundles + 3; ++i)
        hold(i, "127.0.0." + std::to_string(2 + i % 8));
    EXPECT_EQ(rig.relay.pendingBundles(), wl::relay::kMaxPendingBundles);
    EXPECT_NE(rig.log.last().find("already 256 timed bundles held"), std::string::npos)
        << rig.log.last();
    // Carried out, they free their places.
    rig.clock.advance(10 + wl::relay::kMaxPendingBundles + 5);
    while (rig.relay.nextDue() <= rig.clock.system)
        rig.relay.runDue();
    EXPECT_EQ(rig.relay.pendingBundles(), 0u);
    hold(0, "127.0.0.1");
    EXPECT_EQ(rig.relay.pendingBundles(), 1u);
}

// Held bundles are kept as their bytes, within one budget for all of them,
// and bundles falling due together are carried out a slice at a time.
TEST(FarcuerelayBundles, HeldBytesAreBoundedAndDueOnesGoInSlices) {
    RelayRig rig;
    const double due = rig.clock.system + 3000;
    // The worst case per byte: 30 messages of 256 T arguments (8056 bytes).
    std::vector<Packet> heavy(
        30, Packet::of({"/x", std::vector<Argument>(256, Argument::boolean(true))}));
    const Bytes big = encoded(Packet::bundle(tagAt(due), heavy));
    ASSERT_EQ(big.size(), 8056u);
    for (size_t i = 0; i < wl::relay::kMaxPendingBundles; ++i)
        rig.send(big, "127.0.0." + std::to_string(1 + i % 200));
    EXPECT_LE(rig.relay.heldBytes(), wl::relay::kMaxHeldBytes);
    EXPECT_GE(rig.relay.heldBytes(), wl::relay::kMaxHeldBytes - big.size());
    EXPECT_LT(rig.relay.pendingBundles(), wl::relay::kMaxPendingBundles);
    EXPECT_NE(rig.log.last().find("refused: held bundles already take"), std::string::npos)
        << rig.log.last();
    // Due, they are understood as sent (256 arguments: not a set), and free
    // their room.
    rig.clock.advance(3001);
    while (rig.relay.nextDue() <= rig.clock.system)
        rig.relay.runDue();
    EXPECT_EQ(rig.relay.heldBytes(), 0u);
    EXPECT_NE(rig.log.last().find("refused: arguments not understood"), std::string::npos);

    // Many bundles falling due at one instant: a slice each turn, in order,
    // with arguments kept; another sender is served between slices.
    RelayRig sliced;
    const double at = sliced.clock.system + 60;
    std::vector<Packet> sixtyFour;
    for (int k = 0; k < wl::relay::kMaxMessagesPerPacket; ++k)
        sixtyFour.push_back(Packet::of({"/farcue/GO", {Argument::int32(k % 2)}}));
    const Bytes bundle = encoded(Packet::bundle(tagAt(at), sixtyFour));
    for (int i = 0; i < 8; ++i)
        sliced.send(bundle, "127.0.0." + std::to_string(2 + i));
    sliced.clock.advance(61);
    sliced.relay.runDue();
    EXPECT_EQ(sliced.channel.log.size(), std::string("reset GO;set GO;").size() * 32);
    EXPECT_EQ(sliced.channel.log.substr(0, 16), "reset GO;set GO;");
    EXPECT_LE(sliced.relay.nextDue(), sliced.clock.system) << "the rest is due at once";
    sliced.channel.log.clear();
    sliced.send(message("/farcue/STOP"));
    EXPECT_EQ(sliced.channel.log, "set STOP;");
    int turns = 0;
    while (sliced.relay.nextDue() <= sliced.clock.system && turns < 100) {
        sliced.relay.runDue();
        ++turns;
    }
    EXPECT_EQ(turns, 7);
    EXPECT_EQ(sliced.relay.counts().done, 8u * 64u + 1u);
    EXPECT_EQ(sliced.relay.pendingBundles(), 0u);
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

// Settings that allow one range, at `rate` messages a second per sender.
wl::relay::RelaySettings allowing(const std::string &range, double rate) {
    wl::relay::RelaySettings s;
    wl::relay::Range r;
    std::string why;
    EXPECT_TRUE(wl::relay::parseRange(range, r, why)) << range;
    s.allowed = {r};
    s.rate = rate;
    return s;
}

TEST(FarcuerelaySenders, AllowListAndRateLimit) {
    const wl::relay::RelaySettings s = allowing("127.0.0.1/32", 10);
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

// A source is judged by the socket it came on: an IPv6-only socket never
// hears a real IPv4 sender, so an IPv4-mapped source there was forged on
// another network and matches no IPv4 range (nor loopback).
TEST(FarcuerelaySenders, MappedSourcesOnIpv6SocketsAreSpoofed) {
    using wl::relay::Admission;
    struct Case {
        bool ipv6Socket;
        const char *source;
        std::vector<const char *> ranges; // none: loopback only
        Admission verdict;
    } cases[] = {
        {false, "10.99.0.2", {"10.99.0.0/24"}, Admission::Allowed},
        {true, "::ffff:10.99.0.2", {"10.99.0.0/24"}, Admission::Spoofed},
        {true, "::ffff:203.0.113.9", {"0.0.0.0/0"}, Admission::Spoofed},
        {true, "::ffff:203.0.113.9", {"::/0"}, Admission::Spoofed},
        {true, "::ffff:127.0.0.1", {"127.0.0.0/8", "::1"}, Admission::Spoofed},
        {true, "::ffff:127.0.0.1", {}, Admission::Spoofed},
        {false, "127.0.0.1", {}, Admission::Allowed},
        {true, "::1", {}, Admission::Allowed},
        {true, "::1", {"127.0.0.0/8", "::1"}, Admission::Allowed},
        {true, "fd00::5", {"fd00::/8"}, Admission::Allowed},
        {true, "fe80::5", {"fd00::/8"}, Admission::Outside},
        {false, "10.99.1.2", {"10.99.0.0/24"}, Admission::Outside},
        // Other IPv6 forms of IPv4 are plain IPv6 addresses, in no IPv4 range.
        {true, "::10.99.0.2", {"10.99.0.0/24"}, Admission::Outside},
        {true, "64:ff9b::a63:2", {"10.99.0.0/24"}, Admission::Outside},
    };
    for (const Case &c : cases) {
        std::vector<wl::relay::Range> ranges;
        for (const char *text : c.ranges) {
            wl::relay::Range r;
            std::string why;
            ASSERT_TRUE(wl::relay::parseRange(text, r, why)) << text;
            ranges.push_back(r);
        }
        const wl::relay::AllowList list(ranges);
        EXPECT_EQ(list.judge(addressOf(c.source), c.ipv6Socket), c.verdict)
            << c.source << (c.ipv6Socket ? " on IPv6" : " on IPv4");
    }

    // The relay drops it unread, and says why.
    RelayRig rig;
    wl::relay::Source forged;
    forged.address = addressOf("::ffff:127.0.0.1");
    forged.ipv6Socket = true;
    forged.text = "udp [::ffff:127.0.0.1]:40000";
    const Bytes go = message("/farcue/GO");
    rig.relay.receive(go.data(), go.size(), forged);
    EXPECT_EQ(rig.channel.log, "");
    EXPECT_NE(rig.log.last().find("udp [::ffff:127.0.0.1]:40000: dropped: spoofed"),
              std::string::npos)
        << rig.log.last();
}

// A further check of each source, after the allow list, refuses in its own
// words: nothing from that source is read.
TEST(FarcuerelaySenders, ASourceCheckRefusesInItsOwnWords) {
    struct OtherUser final : wl::relay::SourceCheck {
        std::string refusal(const wl::relay::Source &s, bool) override {
            return s.port == 5000 ? "sent by another user of this machine (uid 1001)" : "";
        }
    } check;
    RelayRig rig;
    rig.relay.gate().addCheck(check);
    rig.send(message("/farcue/GO"));
    EXPECT_EQ(rig.channel.log, "");
    EXPECT_NE(rig.log.last().find("udp 127.0.0.1:5000: refused: sent by another user"),
              std::string::npos)
        << rig.log.last();
    wl::relay::Source elsewhere;
    elsewhere.address = addressOf("127.0.0.1");
    elsewhere.port = 5001;
    EXPECT_TRUE(rig.relay.pass(elsewhere));
}

// All senders together get a total, shared fairly: eight floods each within
// their own rate take no more than the total between them, and a sender well
// within its share loses nothing.
TEST(FarcuerelaySenders, TotalBudgetWithAFairSharePerSender) {
    wl::relay::RelaySettings s = allowing("127.0.0.0/8", 1000);
    s.totalRate = 2000; // a share of 2000 / 9 each
    RelayRig rig(s);
    const Bytes flood = encoded(Packet::bundle(
        TimeTag::immediately(), std::vector<Packet>(10, Packet::of({"/farcue/NOSUCH", {}}))));
    const Bytes go = message("/farcue/GO");
    int sent = 0;
    for (int step = 0; step < 300; ++step) { // 3 s in steps of 10 ms
        for (int f = 0; f < 8; ++f)          // 1000 messages a second each
            rig.send(flood, "127.0.1." + std::to_string(f));
        if (step % 10 == 0) { // 10 a second
            rig.send(go, "127.0.0.1");
            ++sent;
        }
        rig.clock.advance(0.01);
    }
    EXPECT_EQ(rig.relay.counts().done, static_cast<uint64_t>(sent)) << "the light sender lost some";
    // The first second may use each flood's whole bucket; after it, the total.
    EXPECT_LE(rig.relay.counts().noSuchEvent, 8u * 1000u + 2u * 2000u);
    EXPECT_GE(rig.relay.counts().noSuchEvent, 2u * 2000u * 8u / 9u - 100u);

    // Alone, a sender still gets its whole --rate.
    RelayRig alone(s);
    for (int i = 0; i < 1000; ++i)
        alone.send(go);
    EXPECT_EQ(alone.relay.counts().done, 1000u);

    // More addresses than it remembers, each forgotten with its debt and back
    // with a full bucket, get no more than the total either.
    wl::relay::RateLimiter limiter(1000, 4, 100);
    int admitted = 0;
    for (int i = 0; i < 1000; ++i) {
        wl::relay::AddressBytes a = addressOf("10.0.0.1");
        a[14] = static_cast<uint8_t>(i >> 8);
        a[15] = static_cast<uint8_t>(i);
        if (limiter.admits(a, 1000 + i * 0.001)) {
            ++admitted;
            limiter.charge(a, 64);
        }
    }
    EXPECT_LE(admitted * 64, 100 + 4 * 64 + 64) << admitted << " packets of 64 in one second";
}

// More flooding addresses than the relay remembers: an allowed sender that
// keeps to its share is still answered, each time. A source in debt, or
// never read, is forgotten before it; the flood's many addresses (in other
// networks) share their networks' part of the total, not all of it; and
// what newcomers are let read together stays within the total.
TEST(FarcuerelaySenders, ManyFloodingAddressesLeaveAWellBehavedSenderItsShare) {
    std::vector<Packet> missing;
    for (int k = 0; k < 64; ++k)
        missing.push_back(Packet::of({"/farcue/MISSING_" + std::to_string(k), {}}));
    const Bytes flood = encoded(Packet::bundle(TimeTag::immediately(), missing));
    const Bytes go = message("/farcue/GO");
    for (const int flooders : {64, 7000}) {
        RelayRig rig(allowing("127.0.0.0/8", 1000));
        rig.send(go, "127.0.0.1"); // known before the flood starts
        int sent = 1;
        uint64_t afterFirstSecond = 0;
        // 3 s in steps of 8 ms: each flooder sends its 64 names every 64 ms,
        // the sender one message every 100 ms.
        for (int step = 0; step < 375; ++step) {
            if (step == 125)
                afterFirstSecond = rig.relay.counts().noSuchEvent;
            for (int i = step % 8; i < flooders; i += 8)
                rig.send(flood,
                         "127.1." + std::to_string(i / 250) + "." + std::to_string(2 + i % 250));
            if (step % 12 == 0) {
                rig.send(go, "127.0.0.1");
                ++sent;
            }
            rig.clock.advance(0.008);
        }
        EXPECT_EQ(rig.relay.counts().done, static_cast<uint64_t>(sent))
            << flooders << " flooding addresses";
        // After the first second (where each address's first bundle may
        // pass), the flood gets no more than the total.
        EXPECT_LE(rig.relay.counts().noSuchEvent - afterFirstSecond, 2u * 10000u + 64u * 64u)
            << flooders;
    }
}

// A TCP peer that trickles bytes which never end a packet loses its place as
// one that says nothing does; a packet now and then keeps it.
TEST(FarcuerelaySenders, TricklingTcpPeerIsClosed) {
    asio::io_context io;
    wl::test::ManualClock clock;
    wl::test::KeptLog log(clock);
    wl::test::RecordingEventChannel channel;
    channel.events = {"GO"};
    wl::relay::OscServer server(io, log, 0.5);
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

// One address holds its share of the TCP connections, silent or subscribed
// as they may be: another address still gets in.
TEST(FarcuerelaySenders, OneAddressHoldsItsShareOfTcpConnections) {
    asio::io_context io;
    wl::test::ManualClock clock;
    wl::test::KeptLog log(clock);
    wl::test::RecordingEventChannel channel;
    channel.events = {"GO"};
    wl::relay::OscServer server(io, log);
    std::string why;
    ASSERT_TRUE(server.open({"127.0.0.1"}, 0, why)) << why;
    wl::relay::Relay relay(RelayRig::withDefaults({}), channel, clock, log, &server.replies());
    server.start(relay);
    const auto connect = [&](const std::string &from) {
        auto s = std::make_unique<asio::ip::tcp::socket>(io);
        s->open(asio::ip::tcp::v4());
        s->bind({asio::ip::make_address(from), 0});
        s->connect({asio::ip::make_address("127.0.0.1"), server.port()});
        return s;
    };
    std::vector<std::unique_ptr<asio::ip::tcp::socket>> held;
    for (size_t i = 0; i <= wl::relay::kMaxTcpConnectionsPerAddress; ++i)
        held.push_back(connect("127.0.0.7"));
    Bytes framed;
    ASSERT_TRUE(
        wl::osc::appendFramed(wl::osc::Framing::LengthPrefixed, message("/farcue/GO"), framed));
    auto other = connect("127.0.0.8");
    asio::write(*other, asio::buffer(framed));
    // The one past the share is closed: its read ends.
    bool pastClosed = false;
    std::array<uint8_t, 16> in{};
    held.back()->async_read_some(asio::buffer(in), [&](const asio::error_code &e, size_t) {
        pastClosed = static_cast<bool>(e);
    });
    io.run_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(pastClosed);
    EXPECT_EQ(channel.log, "set GO;");
    std::string lines;
    for (const std::string &line : log.lines)
        lines += line + "\n";
    EXPECT_NE(lines.find("tcp 127.0.0.7:"), std::string::npos) << lines;
    EXPECT_NE(lines.find("dropped: already 8 TCP connections from this address"), std::string::npos)
        << lines;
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

// Each kind of line is limited on its own; one line counts what was left out
// once its second is over, and a note (the stop line) brings out the rest.
TEST(FarcuerelayLog, LinesOfEachKindAreLimitedAndCounted) {
    for (const bool quiet : {false, true}) {
        wl::test::ManualClock clock;
        wl::test::RecordingEventChannel channel;
        channel.events = {"GO"};
        wl::test::KeptLog log(clock, false, quiet);
        wl::relay::Relay relay(RelayRig::withDefaults({}), channel, clock, log, nullptr);
        wl::relay::Source source;
        source.address = addressOf("127.0.0.1");
        source.text = "udp 127.0.0.1:5000";
        const Bytes miss = encoded(Packet::bundle(
            TimeTag::immediately(), std::vector<Packet>(50, Packet::of({"/farcue/NOSUCH", {}}))));
        const Bytes go = message("/farcue/GO");
        for (int i = 0; i < 6; ++i) {
            relay.receive(miss.data(), miss.size(), source);
            relay.receive(go.data(), go.size(), source);
        }
        const unsigned limit = wl::relay::kLogLinesPerKindPerSecond;
        size_t missLines = 0, doneLines = 0;
        for (const std::string &line : log.lines) {
            missLines += line.find(": no such event") != std::string::npos;
            doneLines += line.find(": done") != std::string::npos;
        }
        EXPECT_EQ(missLines, limit) << quiet;
        EXPECT_EQ(doneLines, quiet ? 0u : 6u) << "another kind has its own limit";
        EXPECT_EQ(relay.counts().noSuchEvent, 300u);

        clock.advance(1.0);
        log.flush();
        EXPECT_EQ(log.last(), "2027-01-15T08:00:01.000Z " + std::to_string(300 - limit) +
                                  " more \"no such event\" lines left out (at most " +
                                  std::to_string(limit) + " a second)");
        relay.receive(miss.data(), miss.size(), source);
        relay.receive(miss.data(), miss.size(), source);
        relay.receive(miss.data(), miss.size(), source);
        log.note("stopped");
        ASSERT_GE(log.lines.size(), 2u);
        EXPECT_NE(log.lines[log.lines.size() - 2].find(" 50 more \"no such event\" lines"),
                  std::string::npos)
            << log.lines[log.lines.size() - 2];
    }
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
        {{"listen", "--map", "/a=Stage", "Left"}, "comes hold, press or toggle (quote a name"},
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
        // Nobody allowed could reach the relay: the default loopback, an
        // IPv6-only socket for IPv4 senders.
        {{"listen", "--allow", "192.168.1.0/24"}, "no address allowed by --allow can reach"},
        {{"listen", "--address", "::", "--allow", "10.0.0.0/8"},
         "add --address with this machine's address"},
        {{"listen", "--address", "::ffff:127.0.0.1"}, "IPv6 form, which an IPv6 socket"},
        {{"listen", "--address", "10.0.0.1%eth0", "--allow", "10.0.0.0/8"},
         "only a link-local IPv6 address"},
        {{"link", "0.0.0.0"}, "a phone cannot open 0.0.0.0"},
        {{"link", "[::]"}, "a phone cannot open ::"},
        {{"link", "studio pc"}, "an IPv4 or IPv6 address or a host name"},
        {{"link", "--http-port", "0"}, "--http-port 0"},
    };
    // --check refuses every listen case as listen does.
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const Case &c : cases) {
        if (std::string(c.args[0]) == "listen") {
            all.push_back(c);
            all.back().args.push_back("--check");
        }
    }
    for (const Case &c : all) {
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

// What must start: a zone on a link-local address, and allowed ranges that
// reach some listen address.
TEST(FarcuerelayOptions, ReachableAndZonedAddressesStart) {
    const std::vector<std::vector<const char *>> good = {
        {"listen", "--address", "fe80::1%lo", "--allow", "fe80::/10"},
        {"listen", "--allow", "192.168.1.0/24", "--allow", "127.0.0.1"},
        {"listen", "--address", "0.0.0.0", "--allow", "192.168.1.0/24"},
        {"listen", "--address", "::", "--allow", "::/0"},
        {"listen", "--allow", "0.0.0.0/0"},
    };
    for (const auto &args : good) {
        std::vector<const char *> argv{"farcuerelay"};
        argv.insert(argv.end(), args.begin(), args.end());
        const wl::relay::CommandLine parsed =
            wl::relay::parseCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(parsed.command, wl::relay::CommandLine::Command::Listen)
            << args[2] << " " << args[3] << ": " << parsed.text;
    }
}

// --check says in one line what listen would do and ends there.
TEST(FarcuerelayOptions, CheckSaysWhatListenWouldDo) {
    struct Case {
        std::vector<const char *> args;
        std::string line; // the whole line after "would be "
    } cases[] = {
        {{"listen", "--check"},
         "listening on 127.0.0.1:24681, [::1]:24681 (UDP and TCP); senders allowed: this machine "
         "only; other users' programs on this machine: refused where the system tells who sent; "
         "names: any; 0 mappings; answers farcuerelay send only (no --reply); Zeroconf: not "
         "announced (it listens on loopback only)"},
        {{"listen", "--address", "0.0.0.0", "--allow", "192.168.1.0/24", "--port", "24695", "--map",
          "/1/push1=GO", "--reply", "--http", "--allow-local-users", "--check"},
         "listening on 0.0.0.0:24695 (UDP and TCP); senders allowed: 192.168.1.0/24; other users' "
         "programs on this machine: allowed (--allow-local-users); names: any; 1 mapping "
         "(/1/push1 = \"GO\", hold); answers; HTTP on port 24682; Zeroconf: would announce "
         "_osc._udp and _osc._tcp on 24695, _http._tcp on 24682"},
        // Each mapping with its trigger, and a name that most likely took a
        // mistyped trigger word.
        {{"listen", "--map", "/1/push1=GO pres", "--map", "/2=B", "toggle", "--check"},
         "listening on 127.0.0.1:24681, [::1]:24681 (UDP and TCP); senders allowed: this machine "
         "only; other users' programs on this machine: refused where the system tells who sent; "
         "names: any; 2 mappings (/1/push1 = \"GO pres\", hold; /2 = \"B\", toggle); answers "
         "farcuerelay send only (no --reply); Zeroconf: not announced (it listens on loopback "
         "only)\n"
         "warning: \"/1/push1\" stands for \"GO pres\" (hold); if \"pres\" was meant as the "
         "trigger press, write /1/push1=GO press"},
        {{"listen", "--map", "/a=Stage hld", "--map", "/b=Stage toggles", "--map", "/c=Hold",
          "--map", "/d=Cue presss", "--check"},
         "listening on 127.0.0.1:24681, [::1]:24681 (UDP and TCP); senders allowed: this machine "
         "only; other users' programs on this machine: refused where the system tells who sent; "
         "names: any; 4 mappings (/a = \"Stage hld\", hold; /b = \"Stage toggles\", hold; "
         "/c = \"Hold\", hold; /d = \"Cue presss\", hold); answers farcuerelay send only (no "
         "--reply); Zeroconf: not announced (it listens on loopback only)\n"
         "warning: \"/a\" stands for \"Stage hld\" (hold); if \"hld\" was meant as the trigger "
         "hold, write /a=Stage hold\n"
         "warning: \"/b\" stands for \"Stage toggles\" (hold); if \"toggles\" was meant as the "
         "trigger toggle, write /b=Stage toggle\n"
         "warning: \"/d\" stands for \"Cue presss\" (hold); if \"presss\" was meant as the "
         "trigger press, write /d=Cue press"},
    };
    for (const Case &c : cases) {
        std::vector<const char *> argv{"farcuerelay"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const wl::relay::CommandLine parsed =
            wl::relay::parseCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(parsed.command, wl::relay::CommandLine::Command::Exit);
        EXPECT_EQ(parsed.status, 0);
        EXPECT_FALSE(parsed.textIsError);
        EXPECT_EQ(parsed.text,
                  "farcuerelay listen: options checked, nothing opened; would be " + c.line + "\n");
    }
}

// Each command's help ends with its own exit statuses.
TEST(FarcuerelayOptions, EachHelpNamesItsOwnStatuses) {
    const struct {
        const char *command;
        const char *has;
        const char *hasNot;
    } cases[] = {
        {"listen", "1 the network failed", "no answer"},
        {"send", "4 no answer from the relay", "stopped on request"},
        {"token", "0 the token printed, 2 a bad option, or the token cannot be read", "send"},
        {"link", "0 the link printed", "stopped on request"},
    };
    for (const auto &c : cases) {
        const char *argv[] = {"farcuerelay", c.command, "--help"};
        const wl::relay::CommandLine parsed = wl::relay::parseCommandLine(3, argv);
        EXPECT_EQ(parsed.status, 0) << c.command;
        const size_t at = parsed.text.find("Exit status");
        ASSERT_NE(at, std::string::npos) << parsed.text;
        const std::string statuses = parsed.text.substr(at);
        EXPECT_NE(statuses.find(c.has), std::string::npos) << parsed.text;
        EXPECT_EQ(statuses.find(c.hasNot), std::string::npos) << parsed.text;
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

// The log lines of a /farcue/set of an event `name` that exists.
std::vector<std::string> logOfSet(const std::string &name, bool json) {
    wl::test::ManualClock clock;
    wl::test::RecordingEventChannel channel;
    channel.events = {name};
    wl::test::KeptLog log(clock, json);
    wl::relay::Relay relay({}, channel, clock, log, nullptr);
    wl::relay::Source source;
    source.address = addressOf("127.0.0.1");
    source.text = "udp 127.0.0.1:5000";
    const Bytes b = encoded(Packet::of(Message{"/farcue/set", {Argument::string(name)}}));
    relay.receive(b.data(), b.size(), source);
    return log.lines;
}

TEST(FarcuerelayLog, OddBytesStayReadableInTextAndJson) {
    const std::string name = "a\"b\\c\x01\xff\xc3\xa9";
    for (const bool json : {false, true}) {
        const std::vector<std::string> lines = logOfSet(name, json);
        ASSERT_EQ(lines.size(), 1u);
        const std::string &line = lines[0];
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

namespace {

// ------------------------------------------------------- send and its answers

// A relay that answers each request as a script says: `script(n, tag)` gives
// the answers to the n-th request (from 0), whose bundle carried `tag`.
struct ScriptedRelay {
    using Script = std::function<std::vector<Message>(size_t, TimeTag)>;
    explicit ScriptedRelay(Script s)
        : socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          script(std::move(s)), thread([this] { serve(); }) {}
    ~ScriptedRelay() {
        stopping = true;
        asio::error_code e;
        asio::ip::udp::socket poke(io);
        poke.open(asio::ip::udp::v4(), e);
        poke.send_to(asio::buffer("x", 1), socket.local_endpoint(), 0, e);
        thread.join();
    }
    void serve() {
        std::array<uint8_t, 2048> buffer{};
        for (size_t n = 0; !stopping; ++n) {
            asio::ip::udp::endpoint from;
            asio::error_code e;
            const size_t size = socket.receive_from(asio::buffer(buffer), from, 0, e);
            if (stopping || e)
                return;
            const wl::osc::DecodeResult d = wl::osc::decode(buffer.data(), size);
            TimeTag tag;
            if (d.ok() && d.packet.kind == Packet::Kind::Bundle)
                tag = d.packet.time;
            for (const Message &m : script(n, tag)) {
                const Bytes b = encoded(Packet::of(m));
                socket.send_to(asio::buffer(b), from, 0, e);
            }
        }
    }
    std::string host() const {
        return "127.0.0.1:" + std::to_string(socket.local_endpoint().port());
    }

    asio::io_context io;
    asio::ip::udp::socket socket;
    Script script;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

Message answerOf(const std::string &address, const std::string &name, const std::string &text,
                 std::optional<TimeTag> tag) {
    Message m{address, {Argument::string(name), Argument::string(text)}};
    if (tag)
        m.arguments.push_back(Argument::time(*tag));
    return m;
}

TEST(FarcuerelaySend, OnlyTheAnswerToTheRequestCounts) {
    using Answers = std::vector<Message>;
    const TimeTag stale = TimeTag::fromParts(3155673600u, 12345);
    struct Case {
        const char *what;
        std::vector<std::string> actions;
        ScriptedRelay::Script script;
        int status;
        std::string error; // part of the error line
    } cases[] = {
        {"a set answered twice, the reset failed: the second set answer is not the reset's",
         {"s", "r"},
         [](size_t n, TimeTag tag) {
             return n == 0 ? Answers{answerOf("/farcue/done", "GO", "set", tag),
                                     answerOf("/farcue/done", "GO", "set", tag)}
                           : Answers{answerOf("/farcue/error", "GO", "failed", tag)};
         },
         wl::relay::kSendActionFailed,
         "GO: reset: failed"},
        {"an older relay (no number): the action must still match",
         {"s", "r"},
         [](size_t n, TimeTag) {
             return n == 0 ? Answers{answerOf("/farcue/done", "GO", "set", {}),
                                     answerOf("/farcue/done", "GO", "set", {})}
                           : Answers{answerOf("/farcue/error", "GO", "failed", {})};
         },
         wl::relay::kSendActionFailed,
         "GO: reset: failed"},
        {"an answer with another request's number is ignored",
         {"s", "s"},
         [stale](size_t n, TimeTag tag) {
             return n == 0 ? Answers{answerOf("/farcue/done", "GO", "set", tag)}
                           : Answers{answerOf("/farcue/done", "GO", "set", stale),
                                     answerOf("/farcue/error", "GO", "failed", tag)};
         },
         wl::relay::kSendActionFailed,
         "GO: set: failed"},
        {"answers to the right request pass",
         {"s", "r"},
         [](size_t n, TimeTag tag) {
             return Answers{answerOf("/farcue/done", "GO", n == 0 ? "set" : "reset", tag)};
         },
         wl::relay::kSendDone,
         ""},
        {"a relay's text cannot forge lines or move the cursor",
         {"s"},
         [](size_t, TimeTag tag) {
             return Answers{answerOf("/farcue/error", "GO",
                                     "failed\x1b[2K\r\nfarcuerelay send: all \xe2\x80\xae"
                                     "fine\xc2\x85",
                                     tag)};
         },
         wl::relay::kSendActionFailed,
         "failed\\x1B[2K\\x0D\\x0Afarcuerelay send: all \\u202Efine\\u0085"},
    };
    for (const Case &c : cases) {
        ScriptedRelay relay(c.script);
        wl::relay::SendOptions o;
        o.host = relay.host();
        o.name = "GO";
        o.actions = c.actions;
        o.timeoutSeconds = 1;
        std::string err;
        EXPECT_EQ(wl::relay::runSend(o, err), c.status) << c.what << ": " << err;
        EXPECT_NE(err.find(c.error), std::string::npos) << c.what << ": " << err;
        EXPECT_EQ(err.find_first_of("\r\n\x1b"), std::string::npos) << c.what;
    }
}

// The relay echoes a request's time tag, and its answer still fits.
TEST(FarcuerelaySend, RelayEchoesTheRequestsNumber) {
    wl::relay::RelaySettings s;
    s.reply = true;
    RelayRig rig(s);
    const TimeTag tag = TimeTag::fromParts(3155673600u, 777);
    for (const char *name : {"GO", "NOSUCH"}) {
        const Bytes request = encoded(Packet::bundle(
            tag, {Packet::bundle(tag, {Packet::of({"/farcue/set", {Argument::string(name)}})})}));
        rig.replies.sent.clear();
        rig.send(request);
        ASSERT_EQ(rig.replies.sent.size(), 1u) << name;
        EXPECT_LE(rig.replies.sent[0].size(), request.size());
        const wl::osc::DecodeResult d = wl::osc::decode(rig.replies.sent[0]);
        ASSERT_TRUE(d.ok());
        ASSERT_EQ(d.packet.message.arguments.size(), 3u);
        EXPECT_EQ(std::get<TimeTag>(d.packet.message.arguments[2].value), tag);
    }
}

} // namespace

namespace {

// Characters that break or reorder lines reach neither log raw.
TEST(FarcuerelayLog, NothingForgesALine) {
    const std::string raw[] = {"\xc2\x85",     "\xc2\x9b", "\xe2\x80\xa8", "\xe2\x80\xa9",
                               "\xe2\x80\xae", "\x7f",     "\r",           "\x1b"};
    std::string name = "A";
    for (const std::string &r : raw)
        name += r + "B";
    for (const bool json : {false, true}) {
        const std::vector<std::string> lines = logOfSet(name, json);
        ASSERT_EQ(lines.size(), 1u);
        for (const std::string &r : raw)
            EXPECT_EQ(lines[0].find(r), std::string::npos) << json << ": " << lines[0];
        if (json) {
            const auto j = nlohmann::json::parse(lines[0], nullptr, false);
            ASSERT_FALSE(j.is_discarded());
            EXPECT_EQ(j["name"], name); // the same text, only escaped
        } else {
            EXPECT_NE(lines[0].find("A\\u0085B\\u009BB\\u2028B\\u2029B\\u202EB\\x7FB"),
                      std::string::npos)
                << lines[0];
        }
    }
}

// Time tags: the past runs at once, whatever its era; a stepped clock holds
// nothing past its bound.
TEST(FarcuerelayBundles, PastTagsRunAtOnceAndClockStepsAreBounded) {
    RelayRig rig;
    const double now = rig.clock.system;
    const TimeTag past[] = {TimeTag::fromParts(0, 0), TimeTag::fromParts(0, 2),
                            tagAt(now - 70 * 365.25 * 86400), tagAt(now - 100 * 365.25 * 86400)};
    for (const TimeTag t : past) {
        rig.channel.log.clear();
        rig.send(encoded(Packet::bundle(t, {Packet::of({"/farcue/GO", {}})})));
        EXPECT_EQ(rig.channel.log, "set GO;") << t.ntp << ": " << rig.log.last();
    }
    // Held for ten seconds, then the clock steps back an hour: still due
    // ten seconds after it came.
    rig.channel.log.clear();
    rig.send(encoded(Packet::bundle(tagAt(now + 10), {Packet::of({"/farcue/GO", {}})})));
    rig.clock.system -= 3600;
    rig.clock.advance(9.9);
    rig.relay.runDue();
    EXPECT_EQ(rig.channel.log, "");
    EXPECT_NEAR(rig.relay.secondsToNextDue(), 0.1, 1e-6);
    rig.clock.advance(0.2);
    rig.relay.runDue();
    EXPECT_EQ(rig.channel.log, "set GO;");
}

} // namespace

namespace {

// Over TCP every request is answered; over UDP what does not fit is
// withheld, and said once a minute per sender.
TEST(FarcuerelayReplies, TcpAlwaysAnswersUdpSaysWhatItWithholds) {
    wl::relay::RelaySettings s;
    s.reply = true;
    s.mappings = {{"/1/push1", "GO"}};
    RelayRig rig(s);
    const Bytes requests[] = {
        message("/1/push1", {Argument::float32(1)}),
        encoded(Packet::bundle(TimeTag::immediately(), {Packet::of({"/farcue/NOBODY", {}})})),
        encoded(Packet::bundle(TimeTag::immediately(), {Packet::of({"/1/push9", {}})})),
    };
    wl::relay::Source tcp;
    tcp.address = addressOf("127.0.0.1");
    tcp.text = "tcp 127.0.0.1:5000";
    tcp.connection = 7;
    for (const Bytes &r : requests)
        rig.relay.receive(r.data(), r.size(), tcp);
    EXPECT_EQ(rig.replies.sent.size(), 3u);

    rig.replies.sent.clear();
    rig.log.lines.clear();
    for (const Bytes &r : requests)
        rig.send(r);
    EXPECT_TRUE(rig.replies.sent.empty());
    size_t withheld = 0;
    for (const std::string &line : rig.log.lines)
        withheld += line.find("answer withheld") != std::string::npos;
    EXPECT_EQ(withheld, 1u);
    rig.clock.advance(61);
    rig.send(requests[0]);
    EXPECT_NE(rig.log.last().find("answer withheld"), std::string::npos) << rig.log.last();
}

} // namespace
