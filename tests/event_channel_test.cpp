// The named event channel through its interface, in one process and across
// processes (the channel_peer helper), the same on every platform.
#include "channel/event_channel.h"

#include <gtest/gtest.h>

#include "channel/live_follow.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/channel_test_support.h"

namespace {

namespace ch = wl::channel;
using wl::test::channelObjectName;
using wl::test::createOrJoin;
using wl::test::Handle;
using wl::test::openExisting;

// Every channel name in this file begins with this stem, so names from another run or another test
// program never meet these; it must stay under 114 characters for the fill in
// EveryNameIsItsOwnChannel.
const std::string stem = wl::test::uniqueStem();

// The prefix is 13 characters and the object name is cut at 127, so a user name keeps at most 114
// characters: exactly 114 'a' survive whole, a 115th character is dropped, and 200 'c' become 114.
// Bytes such as '/', '%' and 0xff pass through unchanged.
TEST(ChannelName, PrefixAndTheCutAt127) {
    struct Case {
        std::string user;
        std::string expected;
    } cases[] = {
        {"EVENT", "WL_FARCUE_IN_EVENT"},
        {"", "WL_FARCUE_IN_"},
        {"event", "WL_FARCUE_IN_event"},
        {" a/b%\xff ", "WL_FARCUE_IN_ a/b%\xff "},
        {std::string(114, 'a'), "WL_FARCUE_IN_" + std::string(114, 'a')},
        {std::string(114, 'a') + "b", "WL_FARCUE_IN_" + std::string(114, 'a')},
        {std::string(200, 'c'), "WL_FARCUE_IN_" + std::string(114, 'c')},
    };
    for (const Case &c : cases)
        EXPECT_EQ(channelObjectName(c.user), c.expected) << c.user;

    // makeChannelName writes into a caller buffer of kNameCapacity; a null user name gives the
    // bare prefix, the same as an empty one.
    char out[ch::kNameCapacity];
    ch::makeChannelName(nullptr, out);
    EXPECT_STREQ(out, "WL_FARCUE_IN_");
}

// Each call must accept a null handle without crashing and report failure, and readReport must
// leave the report marked unknown.
TEST(Channel, NullHandleDoesNothing) {
    EXPECT_FALSE(ch::set(nullptr));
    EXPECT_FALSE(ch::reset(nullptr));
    EXPECT_FALSE(ch::test(nullptr));
    ch::Report report;
    EXPECT_FALSE(ch::readReport(nullptr, report));
    EXPECT_FALSE(report.known);
    EXPECT_FALSE(ch::hold(nullptr, ch::HolderMode::pulsed));
    ch::counters(nullptr).countTake(); // counts where nobody reads
    ch::close(nullptr);
}

TEST(Channel, ManualResetLifecycleInOneProcess) {
    const std::string name = channelObjectName(stem + "life");
    // Opening must fail before anything exists; openExisting never creates.
    EXPECT_EQ(openExisting(name), nullptr) << "nothing has created it yet";

    Handle created = createOrJoin(name);
    ASSERT_NE(created, nullptr);
    EXPECT_FALSE(ch::test(created.get())) << "created not set";

    // The open-existing handle and the creating handle must share one state: a set through either
    // is read through the other.
    Handle opened = openExisting(name);
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(ch::set(opened.get()));
    EXPECT_TRUE(ch::test(created.get()));
    EXPECT_TRUE(ch::test(created.get())) << "manual reset: a test does not clear it";
    EXPECT_TRUE(ch::test(opened.get())) << "the open-existing handle reads the state";

    // createOrJoin on an existing name joins it rather than making a fresh, unset channel.
    Handle joined = createOrJoin(name);
    ASSERT_NE(joined, nullptr);
    EXPECT_TRUE(ch::test(joined.get())) << "joining keeps the state";
    EXPECT_TRUE(ch::reset(opened.get()));
    EXPECT_FALSE(ch::test(joined.get()));
    EXPECT_FALSE(ch::test(opened.get()));
    EXPECT_TRUE(ch::set(joined.get()));
    EXPECT_TRUE(ch::test(created.get()));
    EXPECT_TRUE(ch::test(opened.get())) << "what another handle set";

    // Closing handles one by one shows the object lives while any handle is open, here only
    // `joined`.
    created.reset();
    opened.reset();
    EXPECT_NE(openExisting(name), nullptr) << "one handle left keeps it alive";
    joined.reset();
    EXPECT_EQ(openExisting(name), nullptr) << "gone with its last handle";
    // After the last close the name is free, and a create makes a fresh channel that starts not
    // set.
    Handle again = createOrJoin(name);
    ASSERT_NE(again, nullptr);
    EXPECT_FALSE(ch::test(again.get())) << "a new channel, not the old state";
}

// Names that a file-system mapping could confuse; every one is its own
// channel. The long ones fill the 114 characters of a user name exactly.
TEST(Channel, EveryNameIsItsOwnChannel) {
    // Each long name is the stem plus `fill` characters, 114 in all, the most a user name keeps
    // before the cut; the last entry uses fill - 1 slashes plus 's', so fill must be at least 1.
    const size_t fill = 114 - stem.size();
    const std::vector<std::string> users = {
        "",
        "event",
        "EVENT",
        "a/b",
        "a%sb",
        "a%%b",
        "a%b",
        "a%",
        "%",
        "/",
        "//",
        "%s",
        "%%",
        " ",
        "a b",
        "a b ",
        "\xff\x80",
        "\x01",
        "\xc3\xa9",
        ".",
        "..",
        std::string(fill, '/'),
        std::string(fill, '%'),
        std::string(fill - 1, '/') + "s",
    };
    // Each name is created in turn and must come out not set; a set one would mean it joined a
    // channel made earlier in the loop.
    std::vector<Handle> handles;
    for (const std::string &user : users) {
        handles.push_back(createOrJoin(channelObjectName(stem + user)));
        ASSERT_NE(handles.back(), nullptr) << wl::test::hexName(user);
        EXPECT_FALSE(ch::test(handles.back().get())) << wl::test::hexName(user);
    }
    // Exactly one channel is set at a time, then reset before the next, so any mix-up between two
    // names shows as a second handle reading set.
    for (size_t i = 0; i < handles.size(); ++i) {
        ch::set(handles[i].get());
        for (size_t j = 0; j < handles.size(); ++j)
            EXPECT_EQ(ch::test(handles[j].get()), i == j) << wl::test::hexName(users[i]) << " set, "
                                                          << wl::test::hexName(users[j]) << " read";
        ch::reset(handles[i].get());
    }
}

// One peer serves the whole suite: a process start is costly under wine.
class ChannelAcrossProcesses : public ::testing::Test {
  protected:
    // A single peer started once; SetUp fails each test up front when the start failed instead of
    // letting the test talk to nothing.
    static void SetUpTestSuite() { peer = new wl::test::Peer(); }
    static void TearDownTestSuite() {
        // quit waits for the peer to end on its own, then the pointer is freed and cleared.
        peer->quit();
        delete peer;
        peer = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(peer->started()); }
    static wl::test::Peer *peer;
};
wl::test::Peer *ChannelAcrossProcesses::peer = nullptr;

TEST_F(ChannelAcrossProcesses, OpenFailsUntilSomeoneCreates) {
    const std::string name = channelObjectName(stem + "absent");
    // The peer answers "null" when its open returned no handle and "ok" when it got one.
    EXPECT_EQ(peer->open(0, name), "null");
    Handle created = createOrJoin(name);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(peer->open(0, name), "ok") << "the creator's only handle is enough";
    EXPECT_EQ(peer->op("close", 0), "ok");
}

TEST_F(ChannelAcrossProcesses, TheToolsHandleSetsAndResetsWhatTheCreatorSees) {
    const std::string name = channelObjectName(stem + "tool");
    // The peer creates the channel, so the handle opened here is a second process's view of it.
    ASSERT_EQ(peer->create(0, name), "ok 0");
    Handle opened = openExisting(name);
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(ch::set(opened.get()));
    EXPECT_EQ(peer->op("test", 0), "1");
    EXPECT_TRUE(ch::reset(opened.get()));
    EXPECT_EQ(peer->op("test", 0), "0");
    EXPECT_EQ(peer->op("close", 0), "ok");
}

TEST_F(ChannelAcrossProcesses, JoinersShareOneState) {
    const std::string name = channelObjectName(stem + "join");
    ASSERT_EQ(peer->create(0, name), "ok 0");
    ASSERT_EQ(peer->op("set", 0), "ok");
    Handle joined = createOrJoin(name);
    ASSERT_NE(joined, nullptr);
    EXPECT_TRUE(ch::test(joined.get())) << "joining keeps the state";
    EXPECT_TRUE(ch::reset(joined.get()));
    EXPECT_EQ(peer->op("test", 0), "0") << "a reset is seen by both";
    EXPECT_EQ(peer->op("set", 0), "ok");
    EXPECT_TRUE(ch::test(joined.get()));

    // The event lives on in whichever process still holds it.
    EXPECT_EQ(peer->op("close", 0), "ok");
    // After the peer closed its handle, the name still exists because `joined` holds it, so the
    // peer's create joins that state; once `joined` closes, the peer's handle alone keeps the set.
    EXPECT_EQ(peer->create(0, name), "ok 1");
    joined.reset();
    EXPECT_EQ(peer->op("test", 0), "1");
    EXPECT_EQ(peer->op("close", 0), "ok");
    // Both handles are closed, so the name is gone.
    EXPECT_EQ(openExisting(name), nullptr);
}

// The report beside an event, across processes: instances count as holders
// once they say their mode (tools and plain joins never), each process's
// counts add up, a mode changes in place, and a holder that is killed or
// leaves stops counting while the counts stay.
TEST_F(ChannelAcrossProcesses, ReportCountsHoldersModesTakesAndCalls) {
    const std::string userName = stem + "report";
    const std::string name = channelObjectName(userName);
    // Formats a report as "takes calls holders pulsed continuous", or "unknown" when readReport
    // fails.
    auto reportOf = [](ch::ChannelHandle h) {
        ch::Report r;
        if (!ch::readReport(h, r))
            return std::string("unknown");
        return std::to_string(r.takes) + " " + std::to_string(r.calls) + " " +
               std::to_string(r.holders) + " " + std::to_string(r.pulsed) + " " +
               std::to_string(r.continuous);
    };
    // Finds the event by its user name, since listings give names without the prefix; "absent"
    // when the listing lacks it.
    auto listedReport = [&] {
        std::vector<ch::LiveEvent> live;
        ch::listLive(live);
        for (const auto &event : live)
            if (event.name == userName)
                return event.report.known ? std::to_string(event.report.takes) + " " +
                                                std::to_string(event.report.calls) + " " +
                                                std::to_string(event.report.holders) + " " +
                                                std::to_string(event.report.pulsed) + " " +
                                                std::to_string(event.report.continuous)
                                          : std::string("unknown");
        return std::string("absent");
    };

    // A second peer of its own so it can be killed without losing the suite's shared peer.
    wl::test::Peer dying;
    ASSERT_TRUE(dying.started());
    ASSERT_EQ(dying.create(0, name), "ok 0");
    Handle tool = openExisting(name);
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(reportOf(tool.get()), "0 0 0 0 0") << "a join alone holds nothing";
    EXPECT_FALSE(ch::hold(tool.get(), ch::HolderMode::pulsed)) << "a tool is no instance";

    EXPECT_EQ(dying.ask("hold 0 pulsed"), "ok");
    EXPECT_EQ(peer->create(0, name), "ok 0");
    EXPECT_EQ(peer->ask("hold 0 continuous"), "ok");
    Handle mine = createOrJoin(name);
    ASSERT_NE(mine, nullptr);
    EXPECT_TRUE(ch::hold(mine.get(), ch::HolderMode::pulsed));
    EXPECT_EQ(dying.ask("count 0 5 2"), "ok");
    EXPECT_EQ(peer->ask("count 0 3 1"), "ok");
    ch::counters(mine.get()).countCall();
    // The count command's numbers go to calls then takes: calls 5 + 3 + the one countCall here =
    // 9, takes 2 + 1 = 3; holders are dying and mine pulsed and the peer continuous, giving 3
    // holders, 2 pulsed, 1 continuous.
    EXPECT_EQ(reportOf(tool.get()), "3 9 3 2 1");
    EXPECT_EQ(peer->ask("report 0"), "3 9 3 2 1") << "a holder counts itself";
    EXPECT_EQ(listedReport(), "3 9 3 2 1");

    EXPECT_TRUE(ch::hold(mine.get(), ch::HolderMode::continuous));
    // Switching mine to continuous moves one holder from pulsed to continuous: still 3 holders,
    // now 1 pulsed and 2 continuous.
    EXPECT_EQ(reportOf(tool.get()), "3 9 3 1 2") << "a mode changes in its own slot";

    dying.process().kill();
    dying.quit();
    // The killed pulsed holder drops out (3 to 2 holders, pulsed 1 to 0) while takes and calls
    // stay 3 and 9.
    EXPECT_EQ(reportOf(tool.get()), "3 9 2 0 2") << "a killed holder stops counting";
    EXPECT_EQ(peer->op("close", 0), "ok");
    // The peer's continuous holder closed, leaving only mine: 1 holder, continuous.
    EXPECT_EQ(listedReport(), "3 9 1 0 1");

    // A holder joining later takes a free slot (the killed one's, or another).
    EXPECT_EQ(peer->create(1, name), "ok 0");
    EXPECT_EQ(peer->ask("hold 1 pulsed"), "ok");
    // The new pulsed holder adds to mine: 2 holders, 1 pulsed, 1 continuous.
    EXPECT_EQ(reportOf(tool.get()), "3 9 2 1 1");
    EXPECT_EQ(peer->op("close", 1), "ok");
    mine.reset();
    // With no instance left, holders drop to zero, yet the tool's open handle keeps the report and
    // its counts.
    EXPECT_EQ(reportOf(tool.get()), "3 9 0 0 0") << "the tool's handle keeps the report";
    tool.reset();
    // The tool held the last handle, so the event and its report are gone from the listing.
    EXPECT_EQ(listedReport(), "absent");
    Handle again = createOrJoin(name);
    EXPECT_EQ(reportOf(again.get()), "0 0 0 0 0") << "a new event starts counting anew";
}

// The caller's live events with their state, as a listing sees them: a name held twice once, a
// released one not at all, names with odd bytes as they were given, sorted; and listing changes
// nothing.
TEST_F(ChannelAcrossProcesses, ListingShowsLiveEventsAndTheirState) {
    const std::string base = stem + "list";
    // A is held here and by the peer, B is set, C is created then closed, D carries odd bytes and
    // E is cut at 127 characters.
    const struct {
        std::string name;
        bool held, set;
    } cases[] = {
        {base + "A twice", true, false},
        {base + "B set", true, true},
        {base + "C released", false, false},
        {base + "D\t%/\x7f\xe9\xff", true, true},
        {base + "E" + std::string(200, 'x'), true, false}, // cut at 127 like any name
    };
    std::vector<Handle> mine;
    int slot = 0;
    for (const auto &c : cases) {
        char objectName[ch::kNameCapacity];
        ch::makeChannelName(c.name.c_str(), objectName);
        // Case i lives in peer slot i; the close loop below relies on that numbering.
        ASSERT_EQ(peer->create(slot, objectName), "ok 0") << c.name;
        if (c.held && c.set) {
            EXPECT_EQ(peer->op("set", slot), "ok");
        }
        if (!c.held) {
            EXPECT_EQ(peer->op("close", slot), "ok");
        }
        ++slot;
    }
    // A second handle on A from this process; the listing must still show A only once.
    mine.push_back(createOrJoin(channelObjectName(cases[0].name)));
    ASSERT_NE(mine.back(), nullptr);

    std::string expected;
    for (const auto &c : cases) {
        char objectName[ch::kNameCapacity];
        ch::makeChannelName(c.name.c_str(), objectName);
        // Dropping sizeof kNamePrefix - 1 characters strips the prefix without its terminator;
        // only held cases appear, and the letters A to E after `base` make case order the sorted
        // order of the listing.
        if (c.held)
            expected += std::string(objectName + sizeof ch::kNamePrefix - 1) +
                        (c.set ? " set\n" : " not set\n");
    }
    // Two looks in a row must match, so listing changes nothing it reads.
    for (int look = 0; look < 2; ++look) {
        std::vector<ch::LiveEvent> live;
        EXPECT_TRUE(ch::listLive(live));
        std::string listed;
        for (const auto &event : live)
            if (event.name.compare(0, base.size(), base) == 0)
                listed += event.name + (event.set ? " set\n" : " not set\n");
        EXPECT_EQ(listed, expected) << "look " << look;
        EXPECT_TRUE(std::is_sorted(live.begin(), live.end(),
                                   [](const auto &a, const auto &b) { return a.name < b.name; }));
    }
    // Slot 1 is B, set before the listings and still set after them.
    EXPECT_EQ(peer->op("test", 1), "1") << "listing leaves the state alone";
    mine.clear();
    // Only held cases still have an open slot; C was closed when it was made.
    for (int i = 0; i < slot; ++i) {
        if (cases[i].held) {
            EXPECT_EQ(peer->op("close", i), "ok");
        }
    }
    // With every holder gone, no name from this test may remain in a listing.
    std::vector<ch::LiveEvent> after;
    ch::listLive(after);
    for (const auto &event : after)
        EXPECT_NE(event.name.compare(0, base.size(), base), 0) << event.name << ": still listed";
}

// The follower of the live events against a listing, step by step, with
// events held by other processes: each change shows at the next look (time
// moves a quarter second a look, the listing share allows a walk at once),
// a killed holder's within the liveness time; what it shows is what a
// listing shows; and it holds no event: one whose last holder closed it is
// gone at once, before any look.
TEST_F(ChannelAcrossProcesses, FollowerSeesEachChangeAtTheNextLook) {
    const std::string base = stem + "follow";
    const std::string a = channelObjectName(base + "A"), b = channelObjectName(base + "B"),
                      c = channelObjectName(base + "C");
    // Default limits; livenessSeconds sets how far the killed host's step moves time.
    const ch::FollowLimits limits;
    const std::unique_ptr<ch::LiveFollow> follow = ch::followLive(limits);
    // Time is given to look by the test, not read from a clock, so each step moves it by exactly
    // its `step`.
    double now = 100;
    // "NAME set|not set HOLDERS TAKES" for the events of this test.
    auto shown = [&](const std::vector<ch::LiveEvent> &live) {
        std::string text;
        for (const auto &event : live)
            if (event.name.compare(0, base.size(), base) == 0)
                text += event.name.substr(base.size()) + (event.set ? " set " : " not set ") +
                        (event.report.known ? std::to_string(event.report.holders) + " " +
                                                  std::to_string(event.report.takes)
                                            : std::string("unknown")) +
                        "\n";
        return text;
    };
    // Each look advances time and checks the follower against a fresh listing of the same moment.
    auto look = [&](double step) {
        now += step;
        std::vector<ch::LiveEvent> followed, listed;
        EXPECT_TRUE(follow->look(now, followed));
        ch::listLive(listed);
        EXPECT_EQ(shown(followed), shown(listed)) << "the follower and a listing differ";
        return shown(followed);
    };
    // As an instance's process routine takes a set: clears it, counts it.
    auto take = [&] {
        // One take is a reset plus a count of one call and one take.
        EXPECT_EQ(peer->op("reset", 0), "ok");
        EXPECT_EQ(peer->ask("count 0 1 1"), "ok");
    };
    Handle tool, mine;
    wl::test::Peer dying;
    ASSERT_TRUE(dying.started());
    // Steps run in order and share state: the tool handle opened in one step is used later and
    // closed when A's holder closes.
    const struct {
        const char *what;
        std::function<void()> change;
        std::string expected;
        double step = 0.25;
    } steps[] = {
        {"nothing yet", [] {}, ""},
        {"another process makes A", [&] { EXPECT_EQ(peer->create(0, a), "ok 0"); },
         "A not set 0 0\n"},
        {"an instance holds it", [&] { EXPECT_EQ(peer->ask("hold 0 pulsed"), "ok"); },
         "A not set 1 0\n"},
        {"a tool sets it",
         [&] {
             tool = openExisting(a);
             EXPECT_TRUE(ch::set(tool.get()));
         },
         "A set 1 0\n"},
        {"the instance takes it between two looks", [&] { take(); }, "A not set 1 1\n"},
        {"set and taken again, twice",
         [&] {
             // Two more sets, each taken, raise A's takes from 1 to 3 while it ends not set.
             for (int i = 0; i < 2; ++i) {
                 EXPECT_TRUE(ch::set(tool.get()));
                 take();
             }
         },
         "A not set 1 3\n"},
        {"this process makes B", [&] { mine = createOrJoin(b); }, "A not set 1 3\nB not set 0 0\n"},
        {"A's last holder closes it",
         [&] {
             tool.reset();
             EXPECT_EQ(peer->op("close", 0), "ok");
             // A must be gone right after its last holder closes, so the follower holds no handle
             // of its own.
             EXPECT_EQ(openExisting(a), nullptr) << "the follower kept A";
         },
         "B not set 0 0\n"},
        {"a host makes C and holds it",
         [&] {
             EXPECT_EQ(dying.create(0, c), "ok 0");
             EXPECT_EQ(dying.ask("hold 0 continuous"), "ok");
         },
         "B not set 0 0\nC not set 1 0\n"},
        {"the host is killed",
         [&] {
             dying.process().kill();
             dying.quit();
         },
         "B not set 0 0\n", limits.livenessSeconds + 0.25},
        {"B closed", [&] { mine.reset(); }, ""},
    };
    // Each change is applied, then one look must show exactly its expected text.
    for (const auto &s : steps) {
        s.change();
        EXPECT_EQ(look(s.step), s.expected) << s.what;
    }
    // The killed host left C behind, which no one would ever clear (the
    // stem is this run's alone): an open clears it.
    EXPECT_EQ(openExisting(c), nullptr) << "C outlived its killed host";
}

} // namespace
