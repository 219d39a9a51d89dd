// What only the Windows channel has: names that kernel32 refuses, the
// report's section beside the event, and the roster that the follower reads.
#include "channel/event_channel.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "channel/live_follow.h"
#include "tests/channel_test_support.h"

namespace {

namespace ch = wl::channel;

const std::string stem = wl::test::uniqueStem();

TEST(ChannelWindows, NameOwnedByAnotherKindOfObject) {
    const std::string name = wl::test::channelObjectName(stem + "mutex");
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(ch::createOrJoin(name.c_str()), nullptr);
    EXPECT_EQ(ch::openExisting(name.c_str()), nullptr);
    CloseHandle(mutex);
}

TEST(ChannelWindows, NameWithABackslash) {
    const std::string name = wl::test::channelObjectName(stem + "a\\b");
    EXPECT_EQ(ch::createOrJoin(name.c_str()), nullptr);
    EXPECT_EQ(ch::openExisting(name.c_str()), nullptr);
}

// Under the report's name ("WL_FARCUE_RP_" and the user name): an object of
// another kind, a section of another version or of another program. The event is
// still made and works alone; nothing counts into the object, and tools and
// listings read the report as unknown.
TEST(ChannelWindows, ObjectsUnderTheReportsNameAreNotJoined) {
    const auto section = [](uint32_t magic, uint32_t version) {
        return [magic, version](const std::string &name) {
            HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                          name.c_str());
            if (h == nullptr)
                return h;
            auto *words = static_cast<uint32_t *>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 8));
            words[0] = magic;
            words[1] = version;
            UnmapViewOfFile(words);
            return h;
        };
    };
    const struct {
        const char *what;
        std::function<HANDLE(const std::string &)> plant;
    } plants[] = {
        {"a mutex", [](const std::string &n) { return CreateMutexA(nullptr, FALSE, n.c_str()); }},
        {"an older version's section", section(0x574C5250, 0)},
        {"a newer version's section", section(0x574C5250, 2)},
        {"another program's section", section(0x12345678, 1)},
    };
    int n = 0;
    for (const auto &c : plants) {
        const std::string user = stem + "report" + std::to_string(n++);
        HANDLE planted = c.plant("WL_FARCUE_RP_" + user);
        ASSERT_NE(planted, nullptr) << c.what;
        const std::string name = wl::test::channelObjectName(user);
        ch::ChannelHandle module = ch::createOrJoin(name.c_str());
        ASSERT_NE(module, nullptr) << c.what;
        EXPECT_FALSE(ch::hold(module, ch::HolderMode::pulsed)) << c.what;
        ch::counters(module).countCall();
        ch::ChannelHandle tool = ch::openExisting(name.c_str());
        ASSERT_TRUE(ch::set(tool)) << c.what;
        EXPECT_TRUE(ch::test(module)) << c.what << ": the event works alone";
        ch::Report report;
        EXPECT_FALSE(ch::readReport(tool, report)) << c.what;
        std::vector<ch::LiveEvent> live;
        ch::listLive(live);
        const auto listed = std::find_if(live.begin(), live.end(),
                                         [&](const ch::LiveEvent &e) { return e.name == user; });
        ASSERT_NE(listed, live.end()) << c.what;
        EXPECT_FALSE(listed->report.known) << c.what;
        ch::close(tool);
        ch::close(module);
        CloseHandle(planted);
    }
}

// Another object under the roster's name: the follower still sees events
// come and go: it walks the session's objects as often as its listing share
// allows.
TEST(ChannelWindows, FollowerWithoutTheRoster) {
    HANDLE planted = CreateMutexA(nullptr, FALSE, "WL_FARCUE_ROSTER");
    if (planted == nullptr)
        GTEST_SKIP() << "the roster's name is in use (a follower of another test program)";
    const std::unique_ptr<ch::LiveFollow> follow = ch::followLive({});
    const std::string user = stem + "noroster";
    double now = 0;
    auto shown = [&] {
        now += 0.25;
        std::vector<ch::LiveEvent> live;
        follow->look(now, live);
        return std::count_if(live.begin(), live.end(),
                             [&](const ch::LiveEvent &e) { return e.name == user && e.set; });
    };
    EXPECT_EQ(shown(), 0);
    ch::ChannelHandle module = ch::createOrJoin(wl::test::channelObjectName(user).c_str());
    ASSERT_NE(module, nullptr);
    ch::set(module);
    EXPECT_EQ(shown(), 1) << "a new event";
    ch::close(module);
    EXPECT_EQ(shown(), 0) << "an event that ended";
    CloseHandle(planted);
}

} // namespace
