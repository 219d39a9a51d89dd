// The relay's one watch over stand-ins: the HTTP event streams' text, and
// one look serving the feedback and the streams together, listed once a tick
// however many show the events.
#include "farcuerelay/live/live_watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "farcuerelay/http/event_streams.h"
#include "farcuerelay/limits.h"
#include "farcuerelay/live/feedback.h"
#include "tests/support/relay_stand_ins.h"

namespace {

using wl::osc::Message;
using wl::test::tcpSource;

// Lets every name but "STOP" through, so STOP shows "allowed":false in each snapshot and change
// record below.
const wl::relay::Permits kNotStop = [](const std::string &name) { return name != "STOP"; };

// What a stand-in without reports tells beside the state.
const std::string kNoReport = ",\"mode\":null,\"holders\":null,\"running\":null,\"takes\":null}";

// Builds the server-sent record one stream gets for one change: "allowed" follows the same STOP
// rule as kNotStop, and the report fields are null. For example, change("gone", "STOP", false)
// gives allowed false and set false.
std::string change(const char *kind, const char *name, bool set) {
    return std::string("event: change\ndata: {\"allowed\":") +
           (std::string(name) != "STOP" ? "true" : "false") + ",\"kind\":\"" + kind +
           "\",\"name\":\"" + name + "\",\"set\":" + (set ? "true" : "false") + kNoReport + "\n\n";
}

// GO reset and STOP set, watched for HTTP streams; STOP is not among --names.
class FarcuerelayWatch : public ::testing::Test {
  protected:
    // GO and STOP are live and only STOP is set, so the first look sees GO false and STOP true.
    FarcuerelayWatch() {
        channel.events = {"GO", "STOP"};
        channel.isSet = {"STOP"};
    }
    // Declaration order is initialization order: the watch needs the channel, and the streams need
    // the watch and the recorder.
    wl::test::RecordingEventChannel channel;
    wl::relay::LiveWatch watch{channel};
    wl::test::RecordingStreams out;
    wl::relay::EventStreams streams{watch, out, kNotStop};
    const std::string snapshot =
        "event: snapshot\ndata: {\"events\":[{\"allowed\":true,\"name\":\"GO\",\"set\":false" +
        kNoReport + ",{\"allowed\":false,\"name\":\"STOP\",\"set\":true" + kNoReport + "]}\n\n";
};

// Each step runs, then ticks the watch at `at` seconds unless `at` is negative, then compares what
// streams 1 and 2 got since the last step.
TEST_F(FarcuerelayWatch, EventStreamsAsTheirClientsSeeThem) {
    const std::string keepAlive = ": keep-alive\n\n";
    // A keep-alive falls due this many seconds after the last one. The first goes at 0.02, so a
    // tick at 0.02 + later − 0.01 stays quiet, and one at 0.03 + later sends it to both streams.
    const double later = wl::relay::kHttpKeepAliveSeconds;
    const struct {
        const char *what;
        std::function<void()> step;
        double at; // the tick after the step; < 0: none
        std::string first, second;
    } steps[] = {
        {"no stream: nothing looked at", [] {}, 0, "", ""},
        {"a stream starts from the whole picture", [&] { streams.open(1); }, -1, snapshot, ""},
        {"its first tick: a keep-alive at once", [] {}, 0.02, keepAlive, ""},
        {"a change, to every stream",
         [&] { streams.open(2), channel.isSet.insert("GO"), channel.events.insert("Aux"); }, 0.04,
         change("live", "Aux", false) + change("state", "GO", true),
         snapshot + change("live", "Aux", false) + change("state", "GO", true)},
        {"gone", [&] { channel.events.erase("STOP"); }, 0.06, change("gone", "STOP", false),
         change("gone", "STOP", false)},
        {"quiet until the keep-alive", [] {}, 0.02 + later - 0.01, "", ""},
        {"the keep-alive", [] {}, 0.03 + later, keepAlive, keepAlive},
        {"a closed stream gets nothing", [&] { streams.close(2), channel.isSet.erase("GO"); },
         0.05 + later, change("state", "GO", false), ""},
    };
    // In "a change", stream 2 opens before the tick. Its snapshot is the last look's picture,
    // without Aux and with GO unset, and the tick then tells it the same two changes as stream 1.
    for (const auto &s : steps) {
        s.step();
        if (s.at >= 0)
            watch.tick(s.at);
        // take drains what a stream got, so each step sees only its own output.
        EXPECT_EQ(out.take(1), s.first) << s.what;
        EXPECT_EQ(out.take(2), s.second) << s.what;
    }
    // Stream 2 was closed in the last step, so only stream 1 is left.
    EXPECT_EQ(streams.size(), 1u);
}

// What a stream tells of the instances: their mode and number, whether
// they run (their calls advanced within the last second), and a fired
// record for each look that saw takes, however many, and none for a report
// made anew (its count starting again).
TEST_F(FarcuerelayWatch, StreamsTellHoldersRunningAndTakes) {
    // The snapshot and the first tick's keep-alive are drained here, so every step below sees only
    // the records about GO.
    streams.open(1);
    out.take(1);
    watch.tick(0);
    out.take(1); // the first keep-alive
    wl::channel::Report &go = channel.reports["GO"];
    auto record = [](const char *event, const char *kind, const std::string &rest) {
        return std::string("event: ") + event + "\ndata: {\"allowed\":true,\"kind\":\"" + kind +
               "\",\"name\":\"GO\",\"set\":false," + rest + "}\n\n";
    };
    // Traced: takes 5→6 gives "fired":1, and the calls advancing turns running from null to true.
    // Takes 6→8 gives one fired record with "fired":2 and no change record. At 1.1 the calls last
    // moved at 0.04, over a second before, so running turns false.
    const struct {
        const char *what;
        std::function<void()> change;
        double at;
        std::string told;
    } steps[] = {
        {"an instance holds it", [&] { go = {true, 5, 10, 1, 1, 0}; }, 0.02,
         record("change", "report",
                "\"mode\":\"pulsed\",\"holders\":1,\"running\":null,\"takes\":5")},
        {"a take, and its calls advance", [&] { go.takes = 6, go.calls = 11; }, 0.04,
         record("fired", "fired",
                "\"mode\":\"pulsed\",\"holders\":1,\"running\":true,\"takes\":6,\"fired\":1") +
             record("change", "report",
                    "\"mode\":\"pulsed\",\"holders\":1,\"running\":true,\"takes\":6")},
        {"two takes between two looks", [&] { go.takes = 8, go.calls = 12; }, 0.06,
         record("fired", "fired",
                "\"mode\":\"pulsed\",\"holders\":1,\"running\":true,\"takes\":8,\"fired\":2")},
        {"calls stand still for over a second", [] {}, 1.1,
         record("change", "report",
                "\"mode\":\"pulsed\",\"holders\":1,\"running\":false,\"takes\":8")},
        {"a Continuous instance joins", [&] { go.holders = 2, go.continuous = 1; }, 1.12,
         record("change", "report",
                "\"mode\":\"both\",\"holders\":2,\"running\":false,\"takes\":8")},
        {"all left, a report made anew", [&] { go = {true, 0, 0, 0, 0, 0}; }, 1.14,
         record("change", "report",
                "\"mode\":\"none\",\"holders\":0,\"running\":false,\"takes\":0")},
    };
    // Every step ticks, so each one is a fresh look at GO's report.
    for (const auto &s : steps) {
        s.change();
        watch.tick(s.at);
        EXPECT_EQ(out.take(1), s.told) << s.what;
    }
}

// Feedback to a subscriber and an HTTP stream at once: each tick lists the
// events once, and both are told what that look saw.
TEST_F(FarcuerelayWatch, OneLookServesFeedbackAndStreams) {
    // The feedback shares the streams' watch, so both are served from one look; listings counts
    // how many looks listed the channel.
    wl::test::RecordingTransport net;
    wl::test::KeptEntrance entrance;
    wl::relay::Feedback feedback(watch, {}, net, false);
    const struct {
        const char *what;
        std::function<void()> step;
        double at; // the tick after the step; < 0: none
        // How many times the channel has been listed so far; one more means the watch made one
        // more look.
        int listings;
        std::string subscriber, stream;
    } steps[] = {
        {"nobody watches: no look", [] {}, 0, 0, "", ""},
        {"a stream opens: a look now for its snapshot", [&] { streams.open(1); }, -1, 1, "",
         snapshot},
        {"a subscriber's snapshot: from that look",
         [&] {
             // A subscribe gets its snapshot from the look the stream opening just made, so
             // listings stays at 1.
             EXPECT_TRUE(feedback.take(Message{"/farcue/subscribe", {}}, tcpSource(7), entrance));
         },
         -1, 1, "/farcue/GO i0\n/farcue/STOP i1\n", ""},
        {"a change: one look tells both", [&] { channel.isSet.insert("GO"); }, 0.02, 2,
         "/farcue/GO i1\n", change("state", "GO", true) + ": keep-alive\n\n"},
        {"a quiet tick: one look", [] {}, 0.04, 3, "", ""},
        {"a list between ticks: the last look's picture",
         [&] {
             // A list between ticks answers from the last look's picture and adds no listing.
             EXPECT_TRUE(feedback.take(Message{"/farcue/list", {}}, tcpSource(7), entrance));
         },
         -1, 3, "[/farcue/state GO i1; /farcue/state STOP i1]\n", ""},
        {"a second stream between ticks: the last look's picture", [&] { streams.open(2); }, -1, 3,
         "", ""},
        {"gone, to both", [&] { channel.events.erase("GO"); }, 0.06, 4,
         "/farcue/gone GO\n/farcue/GO i0\n", change("gone", "GO", false)},
        {"unsubscribed: the streams alone still watched",
         [&] {
             EXPECT_TRUE(feedback.take(Message{"/farcue/unsubscribe", {}}, tcpSource(7), entrance));
             // STOP is reset after the unsubscribe, so only the stream is told; the tick still
             // lists because streams are open.
             channel.isSet.erase("STOP");
         },
         0.08, 5, "", change("state", "STOP", false)},
        {"every stream closed: no more looks", [&] { streams.close(1), streams.close(2); }, 0.1, 5,
         "", ""},
    };
    // Connection 7 matches tcpSource(7), so takeConnection(7) drains exactly what the subscriber
    // was sent.
    for (const auto &s : steps) {
        s.step();
        if (s.at >= 0)
            watch.tick(s.at);
        // After the last step, no subscriber and no stream remain, so the tick at 0.1 leaves
        // listings at 5.
        EXPECT_EQ(channel.listings, s.listings) << s.what;
        EXPECT_EQ(net.takeConnection(7), s.subscriber) << s.what;
        EXPECT_EQ(out.take(1), s.stream) << s.what;
    }
}

} // namespace
