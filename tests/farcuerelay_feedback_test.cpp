// The relay's feedback over stand-ins: what a surface gets as events appear,
// change and go, the snapshots, and what subscribers, lists and syncs get.
#include "farcuerelay/live/feedback.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "farcuerelay/limits.h"
#include "tests/support/relay_stand_ins.h"

namespace {

using wl::osc::Message;
using wl::test::RecordingTransport;
using wl::test::tcpSource;

TEST(FarcuerelayFeedback, EachChangeAsTheSurfaceSeesIt) {
    wl::test::RecordingEventChannel channel;
    channel.events = {"GO", "Stage Left"};
    channel.isSet = {"GO"};
    wl::channel::Report &go = channel.reports["GO"];
    go.known = true;
    go.holders = go.pulsed = 1;
    RecordingTransport net;
    wl::test::KeptEntrance entrance;
    wl::relay::LiveWatch watch(channel);
    wl::relay::Feedback feedback(
        watch, {{"/1/push1", "GO"}, {"/2/toggle", "GO"}, {"/3/light", "STOP"}}, net, true);
    const std::string goOn = "/farcue/GO i1\n/1/push1 f1\n/2/toggle f1\n";
    const std::string goOff = "/farcue/GO i0\n/1/push1 f0\n/2/toggle f0\n";
    const struct {
        const char *what;
        std::function<void()> change;
        double at;
        std::string sent;
    } steps[] = {
        {"the start: every event", [] {}, 0,
         "/farcue/live GO\n" + goOn + "/farcue/live Stage Left\n/farcue/Stage Left i0\n"},
        {"nothing changed", [] {}, 0.02, ""},
        {"reset by someone else", [&] { channel.isSet.erase("GO"); }, 0.04, goOff},
        {"set and reset between looks by others", [] {}, 0.06, ""},
        {"set and taken between looks", [&] { go.takes = 1; }, 0.07, "/farcue/fired GO i1\n"},
        {"taken three times", [&] { go.takes = 4; }, 0.075, "/farcue/fired GO i3\n"},
        {"its instance left: no takes, nothing sent", [&] { go = {true, 0, 0, 0, 0, 0}; }, 0.078,
         ""},
        {"a new event, set", [&] { channel.events.insert("STOP"), channel.isSet.insert("STOP"); },
         0.08, "/farcue/live STOP\n/farcue/STOP i1\n/3/light f1\n"},
        {"an event gone: its light off", [&] { channel.events.erase("Stage Left"); }, 0.1,
         "/farcue/gone Stage Left\n/farcue/Stage Left i0\n"},
        {"the snapshot, a few seconds on", [] {}, 5.0, goOff + "/farcue/STOP i1\n/3/light f1\n"},
        {"asked for by /farcue/sync",
         [&] {
             EXPECT_TRUE(feedback.take(Message{"/farcue/sync", {}}, wl::relay::Source{}, entrance));
         },
         5.02, goOff + "/farcue/STOP i1\n/3/light f1\n"},
        // A sync makes a packet per event for every target: its sender pays
        // for them, and the snapshots asked for come a second apart at most.
        {"asked again at once: not yet",
         [&] {
             EXPECT_TRUE(feedback.take(Message{"/farcue/sync", {}}, wl::relay::Source{}, entrance));
             EXPECT_TRUE(feedback.take(Message{"/farcue/sync", {}}, wl::relay::Source{}, entrance));
         },
         5.04, ""},
        {"the asked one, a second after the last", [] {}, 6.04,
         goOff + "/farcue/STOP i1\n/3/light f1\n"},
        {"the look cannot list: nothing gone", [&] { channel.listFails = true; }, 6.06, ""},
    };
    for (const auto &s : steps) {
        s.change();
        watch.tick(s.at);
        EXPECT_EQ(net.takeTargets(), s.sent) << s.what;
    }
    EXPECT_EQ(entrance.charged, 3u * 2u) << "three syncs, two live events each";
}

TEST(FarcuerelayFeedback, SubscribersListsAndOtherMessages) {
    wl::test::RecordingEventChannel channel;
    channel.events = {"GO", "STOP"};
    channel.isSet = {"STOP"};
    RecordingTransport net;
    wl::test::KeptEntrance entrance;
    wl::relay::LiveWatch watch(channel);
    wl::relay::Feedback feedback(watch, {}, net, false);

    // Nobody to tell: nothing is even looked at.
    watch.tick(0);
    EXPECT_EQ(channel.listings, 0);
    // Asked, it catches up: once for a burst of requests.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(feedback.take(Message{"/farcue/list", {}}, tcpSource(8), entrance));
    }
    EXPECT_EQ(channel.listings, 1);
    net.takeConnection(8);

    // A subscriber starts from the whole picture, then gets each change.
    EXPECT_TRUE(feedback.take(Message{"/farcue/subscribe", {}}, tcpSource(7), entrance));
    EXPECT_EQ(net.takeConnection(7), "/farcue/GO i0\n/farcue/STOP i1\n");
    channel.isSet.insert("GO");
    watch.tick(0.02);
    EXPECT_EQ(net.takeConnection(7), "/farcue/GO i1\n");

    // A list goes to the asker alone, as one bundle.
    EXPECT_TRUE(feedback.take(Message{"/farcue/list", {}}, tcpSource(8), entrance));
    EXPECT_EQ(net.takeConnection(8), "[/farcue/state GO i1; /farcue/state STOP i1]\n");
    EXPECT_EQ(net.takeConnection(7), "");

    // Over UDP these are understood and answered with nothing.
    for (const char *address : {"/farcue/subscribe", "/farcue/list", "/farcue/unsubscribe"}) {
        EXPECT_TRUE(feedback.take(Message{address, {}}, wl::relay::Source{}, entrance)) << address;
    }
    EXPECT_TRUE(net.connections[0].empty());
    // Anything else is the relay's.
    EXPECT_FALSE(feedback.take(Message{"/farcue/GO", {}}, tcpSource(7), entrance));
    EXPECT_FALSE(feedback.take(Message{"/farcue/subscribed", {}}, tcpSource(7), entrance));

    // Unsubscribed, or gone (closed, or dropped for not reading): no more.
    EXPECT_TRUE(feedback.take(Message{"/farcue/subscribe", {}}, tcpSource(9), entrance));
    net.takeConnection(9);
    net.gone.insert(9);
    EXPECT_TRUE(feedback.take(Message{"/farcue/unsubscribe", {}}, tcpSource(7), entrance));
    channel.isSet.erase("GO");
    watch.tick(0.04);
    EXPECT_EQ(net.takeConnection(7), "");
    EXPECT_EQ(feedback.subscribers(), 0u);

    // Subscribers stay open while silent: one address holds a few at most,
    // and a subscription ended frees its place.
    for (uint64_t c = 20; c < 20 + wl::relay::kMaxSubscribersPerAddress + 2; ++c)
        feedback.take(Message{"/farcue/subscribe", {}}, tcpSource(c), entrance);
    EXPECT_EQ(feedback.subscribers(), wl::relay::kMaxSubscribersPerAddress);
    EXPECT_TRUE(feedback.take(Message{"/farcue/unsubscribe", {}}, tcpSource(20), entrance));
    EXPECT_EQ(entrance.gate.held(wl::relay::Place::Subscriber),
              wl::relay::kMaxSubscribersPerAddress - 1);
    wl::relay::Source elsewhere = tcpSource(40);
    elsewhere.address[15] = 2;
    EXPECT_TRUE(feedback.take(Message{"/farcue/subscribe", {}}, elsewhere, entrance));
    EXPECT_EQ(feedback.subscribers(), wl::relay::kMaxSubscribersPerAddress);
}

// A list larger than one bundle comes in several.
TEST(FarcuerelayFeedback, LongListsInBundlesOfABoundedSize) {
    wl::test::RecordingEventChannel channel;
    for (size_t i = 0; i < wl::relay::kStatesPerBundle + 1; ++i)
        channel.events.insert("E" + std::to_string(1000 + i));
    RecordingTransport net;
    wl::test::KeptEntrance entrance;
    wl::relay::LiveWatch watch(channel);
    wl::relay::Feedback feedback(watch, {}, net, false);
    EXPECT_TRUE(feedback.take(Message{"/farcue/list", {}}, tcpSource(3), entrance));
    ASSERT_EQ(net.connections[3].size(), 2u);
    EXPECT_EQ(net.connections[3][1],
              "[/farcue/state E" + std::to_string(1000 + wl::relay::kStatesPerBundle) + " i0]");
}

} // namespace
