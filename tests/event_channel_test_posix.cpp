// What only the POSIX channel has: files in the shared-memory directory,
// holders killed with SIGKILL, other users, and a stress run.
#include "channel/event_channel.h"
#include "channel/event_channel_posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <memory>
#include <random>
#include <sched.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "channel/live_follow.h"
#include "tests/channel_test_support.h"

namespace {

namespace ch = wl::channel;
namespace px = wl::channel::posix;
using wl::test::channelObjectName;
using wl::test::createOrJoin;
using wl::test::Handle;
using wl::test::openExisting;

const std::string stem = wl::test::uniqueStem();

std::string fileName(const std::string &objectName, unsigned uid = geteuid()) {
    char out[px::kFileNameCapacity];
    return px::fileName(objectName.c_str(), uid, out) ? std::string(out) : std::string("<none>");
}

std::string pathOf(const std::string &objectName, unsigned uid = geteuid()) {
    return std::string(px::kDirectory) + "/" + fileName(objectName, uid);
}

// How a listing shows the event `userName`: "set", "not set", or "absent".
std::string listed(const std::string &userName) {
    std::vector<ch::LiveEvent> live;
    ch::listLive(live);
    for (const auto &event : live)
        if (event.name == userName)
            return event.set ? "set" : "not set";
    return "absent";
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Directory entries whose names start with `prefix`.
std::vector<std::string> entriesStartingWith(const std::string &prefix) {
    std::vector<std::string> found;
    if (DIR *dir = opendir(px::kDirectory)) {
        while (dirent *entry = readdir(dir)) {
            if (std::string(entry->d_name).compare(0, prefix.size(), prefix) == 0)
                found.push_back(entry->d_name);
        }
        closedir(dir);
    }
    return found;
}

TEST(ChannelFileName, EscapesOnlySlashAndPercentAndFitsAFileName) {
    EXPECT_EQ(fileName("WL_FARCUE_IN_EVENT", 1000), "farcue.1000.EVENT");
    EXPECT_EQ(fileName("WL_FARCUE_IN_", 0), "farcue.0.");
    EXPECT_EQ(fileName("WL_FARCUE_IN_a/b%c d\\", 7), "farcue.7.a%sb%%c d\\");
    EXPECT_EQ(fileName("OTHER/x", 7), "farcue.7-OTHER%sx");

    // The worst names makeChannelName can give still fit, for the largest uid.
    for (char c : {'/', '%', 'a'}) {
        const std::string worst = fileName(channelObjectName(std::string(200, c)), 4294967295u);
        EXPECT_LE(worst.size(), 255u) << c;
        EXPECT_NE(worst, "<none>");
    }
    char out[px::kFileNameCapacity];
    EXPECT_FALSE(px::fileName(std::string(300, 'z').c_str(), 0, out));
    EXPECT_FALSE(px::fileName(nullptr, 0, out));

    // One-to-one over names built to collide under a careless escape.
    const std::vector<std::string> parts = {"", "/", "%", "s", "%s", "%%", "-", ".", "\xff", "%r"};
    std::set<std::string> names, files;
    for (const std::string &a : parts)
        for (const std::string &b : parts)
            for (const std::string &c : parts) {
                const std::string user = a + b + c;
                if (names.insert(channelObjectName(user)).second) {
                    EXPECT_TRUE(files.insert(fileName(channelObjectName(user), 5)).second)
                        << wl::test::hexName(user);
                }
                if (names.insert(user).second) { // a name without the prefix
                    EXPECT_TRUE(files.insert(fileName(user, 5)).second) << wl::test::hexName(user);
                }
            }
    // A report's name (its channel's and "%r") is no channel's.
    for (const std::string &file : files)
        EXPECT_EQ(files.count(file + "%r"), 0u) << file;
    EXPECT_NE(fileName("WL_FARCUE_IN_x", 5), fileName("WL_FARCUE_IN_x", 55));
}

TEST(ChannelFiles, PrivateFileGoneWithTheLastClose) {
    const std::string name = channelObjectName(stem + "file");
    const std::string path = pathOf(name);
    Handle first = createOrJoin(name);
    ASSERT_NE(first, nullptr);
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    Handle second = createOrJoin(name);
    first.reset();
    EXPECT_TRUE(exists(path)) << "one handle is still open";
    second.reset();
    EXPECT_FALSE(exists(path)) << "a graceful last close leaves nothing behind";
}

TEST(ChannelFiles, KilledHolders) {
    struct Case {
        int holders;
        bool survives;
    } cases[] = {{1, false}, {2, true}};
    for (const Case &c : cases) {
        const std::string name = channelObjectName(stem + "kill" + std::to_string(c.holders));
        std::vector<std::unique_ptr<wl::test::Peer>> peers;
        for (int i = 0; i < c.holders; ++i) {
            peers.push_back(std::make_unique<wl::test::Peer>());
            ASSERT_EQ(peers.back()->create(0, name), i == 0 ? "ok 0" : "ok 1");
            ASSERT_EQ(peers.back()->op("set", 0), "ok");
        }
        peers.front()->process().kill();
        EXPECT_TRUE(exists(pathOf(name))) << "a SIGKILL leaves a remnant behind";
        Handle opened = openExisting(name);
        EXPECT_EQ(opened != nullptr, c.survives) << c.holders;
        EXPECT_EQ(exists(pathOf(name)), c.survives) << "the open clears a remnant";
        Handle created = createOrJoin(name);
        ASSERT_NE(created, nullptr);
        EXPECT_EQ(ch::test(created.get()), c.survives) << c.holders;
        ch::Report report;
        EXPECT_TRUE(ch::readReport(created.get(), report));
        EXPECT_EQ(exists(pathOf(name) + "%r"), true) << "its report, joined or made anew";
        for (auto &peer : peers)
            peer->quit();
        opened.reset();
        created.reset();
        EXPECT_FALSE(exists(pathOf(name)));
        EXPECT_FALSE(exists(pathOf(name) + "%r"));
    }
}

// What is removed as left over, by an opener or by a sweep for dead
// channels: only a channel that nobody holds. A file of the user's own under
// a channel's name, with its mode but without a channel's header, and a live
// channel stay.
TEST(ChannelFiles, OnlyDeadChannelsAreRemovedAsLeftOvers) {
    using Make = std::function<bool(const std::string &name, std::unique_ptr<wl::test::Peer> &)>;
    // A file of the user's own: 16 bytes, mode 0600, as a channel is.
    const auto ownFile = [](uint32_t magic) -> Make {
        return [magic](const std::string &name, std::unique_ptr<wl::test::Peer> &) {
            const int fd = open(pathOf(name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
            const uint32_t words[4] = {magic, 1, 0, 0};
            const bool ok = fd >= 0 && fchmod(fd, 0600) == 0 &&
                            write(fd, words, sizeof words) == static_cast<ssize_t>(sizeof words);
            close(fd);
            return ok;
        };
    };
    const auto channel = [](bool killed) -> Make {
        return [killed](const std::string &name, std::unique_ptr<wl::test::Peer> &peer) {
            peer = std::make_unique<wl::test::Peer>();
            if (peer->create(0, name) != "ok 0")
                return false;
            if (killed)
                peer->process().kill();
            return true;
        };
    };
    const struct {
        const char *what;
        Make make;
        bool removed;
    } cases[] = {
        {"the user's own file of zeros", ownFile(0), false},
        {"the user's own file of other words", ownFile(0x12345678), false},
        {"a live channel", channel(false), false},
        {"a killed holder's channel", channel(true), true},
    };
    for (const bool sweep : {false, true}) {
        int n = 0;
        for (const auto &c : cases) {
            const std::string where = std::string(c.what) + (sweep ? ", swept" : ", opened");
            const std::string name = channelObjectName(stem + "left" + std::to_string(n++));
            std::unique_ptr<wl::test::Peer> peer;
            ASSERT_TRUE(c.make(name, peer)) << where;
            const bool live = std::string(c.what) == "a live channel";
            EXPECT_EQ(listed(stem + "left" + std::to_string(n - 1)), live ? "not set" : "absent")
                << where;
            if (sweep) {
                ch::removeDeadChannels(channelObjectName(stem + "le").c_str());
            } else {
                Handle opened = openExisting(name);
                EXPECT_EQ(opened != nullptr, std::string(c.what) == "a live channel") << where;
            }
            EXPECT_EQ(exists(pathOf(name)), !c.removed) << where;
            // The report goes with a dead channel, by either way.
            if (std::string(c.what).find("holder") != std::string::npos) {
                EXPECT_FALSE(exists(pathOf(name) + "%r")) << where;
            }
            if (peer != nullptr)
                peer->quit();
            unlink(pathOf(name).c_str());
        }
    }
}

// As root: a process of another user can neither use nor remove the channel.
// (What it plants under a name: see ChannelPlaces.)
TEST(ChannelUsers, OtherUsersAreLockedOut) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kOther = 65534;
    const std::string name = channelObjectName(stem + "mine");
    Handle mine = createOrJoin(name);
    ASSERT_NE(mine, nullptr);
    const std::string myPath = pathOf(name);

    // Each check the other user's process makes sets one bit when it fails.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int faults = 0;
        if (setgroups(0, nullptr) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0)
            _exit(255);
        if (ch::openExisting(name.c_str()) != nullptr)
            faults |= 1;
        if (open(myPath.c_str(), O_RDONLY) >= 0 || open(myPath.c_str(), O_RDWR) >= 0)
            faults |= 2;
        if (unlink(myPath.c_str()) == 0 || rename(myPath.c_str(), (myPath + "x").c_str()) == 0)
            faults |= 4;
        // Its own channel of that name is another object.
        ch::ChannelHandle its = ch::createOrJoin(name.c_str());
        if (its == nullptr || ch::test(its))
            faults |= 8;
        ch::set(its);
        ch::close(its);
        _exit(faults);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "fault bits";

    EXPECT_FALSE(ch::test(mine.get())) << "the other user's set reached us";
    unlink(pathOf(name, kOther).c_str());
}

// A world of its own for each test, as root: a private mount namespace with a
// fresh shared-memory directory and /run/user, and a password database that
// gives root a fresh home. Peers and farcuesend started by the test live in it
// too; the real directories and home are never touched. Another user plants
// objects from a child that drops to its uid.
class ChannelPlaces : public ::testing::Test {
  protected:
    static constexpr uid_t kOther = 65534;
    // A user who is not root, with a home of its own here.
    static constexpr uid_t kVictim = 4000000;

    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root for a private mount namespace and another user";
        char base[] = "/tmp/farcue-places-XXXXXX";
        ASSERT_NE(mkdtemp(base), nullptr);
        base_ = base;
        originalNamespace_ = open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        workingDirectory_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(originalNamespace_, 0);
        ASSERT_GE(workingDirectory_, 0);
        if (unshare(CLONE_NEWNS) != 0)
            GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
        inNamespace_ = true;
        mkdir(px::kRuntimeRoot, 0755); // where no login manager made it
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        const char *const fresh[] = {px::kDirectory, px::kRuntimeRoot, base};
        for (const char *where : fresh)
            ASSERT_EQ(mount("tmpfs", where, "tmpfs", 0,
                            where == px::kDirectory ? "mode=1777" : "mode=755"),
                      0)
                << where;
        home_ = base_ + "/home";
        victimHome_ = base_ + "/victim";
        ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(victimHome_.c_str(), 0755), 0);
        ASSERT_EQ(chown(victimHome_.c_str(), kVictim, kVictim), 0);
        // The first entry of a uid is the one found.
        const std::string passwd = base_ + "/passwd";
        std::ofstream(passwd) << "root:x:0:0:root:" << home_ << ":/bin/sh\n"
                              << "victim:x:" << kVictim << ":" << kVictim << "::" << victimHome_
                              << ":/bin/sh\n"
                              << std::ifstream("/etc/passwd").rdbuf();
        ASSERT_EQ(mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0);
    }

    void TearDown() override {
        if (inNamespace_) {
            EXPECT_EQ(setns(originalNamespace_, CLONE_NEWNS), 0) << std::strerror(errno);
            EXPECT_EQ(fchdir(workingDirectory_), 0);
        }
        for (int fd : {originalNamespace_, workingDirectory_})
            if (fd >= 0)
                close(fd);
        if (!base_.empty())
            rmdir(base_.c_str());
    }

    static std::string runtimeDirectory() { return std::string(px::kRuntimeRoot) + "/0"; }
    std::string homeFolder() const { return home_ + "/" + px::kHomeFolder; }
    static void makeRuntimeDirectory() { ASSERT_EQ(mkdir(runtimeDirectory().c_str(), 0700), 0); }

    // Runs `body` in a child process as `uid`; its result (0 for success, up
    // to 127), or 255 when the child could not become that user.
    static int as(uid_t uid, const std::function<int()> &body) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (uid != geteuid() &&
                (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
                _exit(255);
            const int result = body();
            _exit(result < 0 ? 127 : result);
        }
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status)
                                                                               : -1;
    }

    // farcuesend as a user runs it; its exit status.
    static int farcuesend(const std::string &user, const char *actions) {
        return wl::subprocess::run({wl::test::selfDirectory() + "/" + WL_FARCUESEND, user, actions},
                                   120)
            .exitCode;
    }

    std::string home_, victimHome_;

  private:
    std::string base_;
    int originalNamespace_ = -1, workingDirectory_ = -1;
    bool inNamespace_ = false;
};

// Another user's file under the name, as complete as a channel and set.
int plantSetChannelFile(const std::string &path) {
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0666);
    const uint32_t words[4] = {0x574C4556, 1, 1, 0};
    const bool ok = fd >= 0 && fchmod(fd, 0666) == 0 &&
                    write(fd, words, sizeof words) == static_cast<ssize_t>(sizeof words);
    close(fd);
    return ok ? 0 : -1;
}

// Writes `path` until the file system has no room left; 0 once it is full.
int fillUp(const std::string &path) {
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0)
        return 1;
    static const char block[4096] = {1};
    ssize_t written = 0;
    while ((written = write(fd, block, sizeof block)) > 0) {
    }
    const bool full = written < 0 && errno == ENOSPC;
    close(fd);
    return full ? 0 : 2;
}

// Makes small files in `dir` until the file system has no inode left; 0 once
// it has none.
int fillInodes(const std::string &dir) {
    for (int n = 0; n < 100000; ++n) {
        const int fd =
            open((dir + "/small" + std::to_string(n)).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0)
            return errno == ENOSPC ? 0 : 1;
        close(fd);
    }
    return 2;
}

// What lies under the name in the shared place, as far as a change would show.
struct Snapshot {
    bool present = false;
    struct stat st {};
    std::string target;

    static Snapshot of(const std::string &path) {
        Snapshot s;
        s.present = lstat(path.c_str(), &s.st) == 0;
        char link[256] = {};
        if (s.present && S_ISLNK(s.st.st_mode) && readlink(path.c_str(), link, 255) > 0)
            s.target = link;
        return s;
    }
    bool operator==(const Snapshot &o) const {
        return present == o.present && st.st_ino == o.st.st_ino && st.st_mode == o.st.st_mode &&
               st.st_uid == o.st.st_uid && st.st_size == o.st.st_size &&
               st.st_mtim.tv_sec == o.st.st_mtim.tv_sec &&
               st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec && target == o.target;
    }
};

// Whatever lies under the report's name beside a channel that is not a
// report of this version (one of another version, older or newer, a file of
// another size, a directory, a fifo, a symlink to a live report): the module
// still gets its channel and works on it alone, tools and listings read the
// report as unknown, and the object stays as it was.
TEST(ChannelReport, ObjectsUnderTheReportsNameAreNeitherJoinedNorTouched) {
    const auto reportFile = [](uint32_t version, size_t size) {
        return [version, size](const std::string &path, const std::string &) {
            std::vector<uint32_t> words(size / 4);
            words[0] = 0x574C5250;
            words[1] = version;
            const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
            const bool ok = fd >= 0 && write(fd, words.data(), size) == static_cast<ssize_t>(size);
            close(fd);
            return ok ? 0 : -1;
        };
    };
    const struct {
        const char *what;
        std::function<int(const std::string &path, const std::string &live)> plant;
    } plants[] = {
        {"an older version's report", reportFile(0, 4096)},
        {"a newer version's report", reportFile(2, 4096)},
        {"a file of another size", reportFile(1, 16)},
        {"a directory",
         [](const std::string &p, const std::string &) { return mkdir(p.c_str(), 0700); }},
        {"a fifo",
         [](const std::string &p, const std::string &) { return mkfifo(p.c_str(), 0600); }},
        {"a symlink to a live report",
         [](const std::string &p, const std::string &l) { return symlink(l.c_str(), p.c_str()); }},
    };
    const std::string liveName = channelObjectName(stem + "rlive");
    Handle live = createOrJoin(liveName);
    ASSERT_TRUE(ch::hold(live.get(), ch::HolderMode::pulsed));
    int n = 0;
    for (const auto &c : plants) {
        const std::string user = stem + "rplant" + std::to_string(n++);
        const std::string name = channelObjectName(user), path = pathOf(name) + "%r";
        ASSERT_EQ(c.plant(path, pathOf(liveName) + "%r"), 0) << c.what;
        struct stat before {
        }, after{};
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        {
            Handle module = createOrJoin(name);
            ASSERT_NE(module, nullptr) << c.what;
            EXPECT_FALSE(ch::hold(module.get(), ch::HolderMode::pulsed)) << c.what;
            ch::counters(module.get()).countCall(); // into words of its own
            Handle tool = openExisting(name);
            ASSERT_TRUE(ch::set(tool.get()));
            EXPECT_TRUE(ch::test(module.get())) << c.what << ": the event works alone";
            ch::Report report;
            EXPECT_FALSE(ch::readReport(tool.get(), report)) << c.what;
            std::vector<ch::LiveEvent> events;
            ch::listLive(events);
            const auto listed =
                std::find_if(events.begin(), events.end(),
                             [&](const ch::LiveEvent &e) { return e.name == user; });
            ASSERT_NE(listed, events.end()) << c.what;
            EXPECT_FALSE(listed->report.known) << c.what;
        }
        ch::removeDeadChannels(channelObjectName(stem + "rplant").c_str());
        ASSERT_EQ(lstat(path.c_str(), &after), 0) << c.what << ": left where it was";
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
        EXPECT_EQ(after.st_size, before.st_size) << c.what;
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.what;
        if (S_ISDIR(before.st_mode))
            rmdir(path.c_str());
        else
            unlink(path.c_str());
    }
    ch::Report report;
    EXPECT_TRUE(ch::readReport(live.get(), report));
    EXPECT_EQ(report.holders, 1u) << "the live report, linked to, was not joined";
}

// Whatever lies under the name in the shared place, another user's or a
// stray one of ours: the host still gets a channel (in a private place), the
// tool reaches it, and the object is neither joined nor touched.
TEST_F(ChannelPlaces, ObjectsUnderTheNameAreNeitherJoinedNorTouched) {
    using Plant = int (*)(const std::string &path, const std::string &live);
    const struct {
        const char *what;
        uid_t owner;
        Plant plant;
    } plants[] = {
        {"another user's file, complete and set", kOther,
         [](const std::string &p, const std::string &) { return plantSetChannelFile(p); }},
        {"another user's directory", kOther,
         [](const std::string &p, const std::string &) { return mkdir(p.c_str(), 0777); }},
        {"another user's fifo", kOther,
         [](const std::string &p, const std::string &) { return mkfifo(p.c_str(), 0666); }},
        {"another user's symlink to a live channel of ours", kOther,
         [](const std::string &p, const std::string &l) { return symlink(l.c_str(), p.c_str()); }},
        {"our own file that others may read", 0,
         [](const std::string &p, const std::string &) {
             const int fd = open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
             const int r = fd < 0 ? -1 : fchmod(fd, 0644);
             close(fd);
             return r;
         }},
        {"our own symlink to a live channel", 0,
         [](const std::string &p, const std::string &l) { return symlink(l.c_str(), p.c_str()); }},
    };
    // A live channel that is set: joining it through a symlink would show.
    Handle live = createOrJoin(channelObjectName("LIVE"));
    ASSERT_NE(live, nullptr);
    ch::set(live.get());
    wl::test::Peer host;
    ASSERT_TRUE(host.started());

    for (const bool runtime : {false, true}) {
        if (runtime)
            makeRuntimeDirectory();
        const std::string place = runtime ? runtimeDirectory() : homeFolder();
        int n = 0;
        for (const auto &c : plants) {
            const std::string user = (runtime ? "EVENT_R" : "EVENT_H") + std::to_string(n++);
            const std::string name = channelObjectName(user), path = pathOf(name);
            const std::string where = std::string(c.what) + ", channel in " + place;
            const std::string livePath = pathOf(channelObjectName("LIVE"));
            ASSERT_EQ(as(c.owner, [&] { return c.plant(path, livePath); }), 0) << where;
            const Snapshot planted = Snapshot::of(path);
            EXPECT_EQ(listed(user), "absent") << where;

            EXPECT_EQ(farcuesend(user, "s"), 1) << where << ": nothing to reach yet";
            ASSERT_EQ(host.create(0, name), "ok 0") << where;
            const std::string file = place + "/" + fileName(name);
            EXPECT_TRUE(exists(file)) << where;
            EXPECT_EQ(farcuesend(user, "s"), 0) << where;
            EXPECT_EQ(host.op("test", 0), "1") << where;
            EXPECT_EQ(listed(user), "set") << where;
            Handle joined = createOrJoin(name);
            ASSERT_NE(joined, nullptr) << where;
            EXPECT_TRUE(ch::test(joined.get())) << where << ": a second channel";
            EXPECT_EQ(farcuesend(user, "r"), 0) << where;
            EXPECT_EQ(host.op("test", 0), "0") << where;

            EXPECT_EQ(host.op("close", 0), "ok");
            joined.reset();
            EXPECT_FALSE(exists(file)) << where << ": gone with its last handle";
            EXPECT_TRUE(Snapshot::of(path) == planted) << where << ": the object was touched";
        }
    }
    EXPECT_TRUE(ch::test(live.get()));
    EXPECT_EQ(host.quit(), 0);
}

// A channel made in a private place stays the one channel of its name when the
// picture changes: later joiners and the tool find it rather than make or open
// a second one in the now free shared place or the new runtime directory.
TEST_F(ChannelPlaces, LaterCallersFindTheChannelInAPrivatePlace) {
    const struct {
        const char *what;
        bool removePlanted, runtimeAppears;
    } changes[] = {
        {"the planted object is removed", true, false},
        {"the runtime directory appears", false, true},
        {"both", true, true},
    };
    wl::test::Peer host;
    ASSERT_TRUE(host.started());
    int n = 0;
    for (const auto &c : changes) {
        const std::string user = "EVENT" + std::to_string(n++);
        const std::string name = channelObjectName(user), path = pathOf(name);
        ASSERT_EQ(as(kOther, [&] { return plantSetChannelFile(path); }), 0) << c.what;
        ASSERT_EQ(host.create(0, name), "ok 0") << c.what;
        const std::string file = homeFolder() + "/" + fileName(name);
        ASSERT_TRUE(exists(file)) << c.what;

        if (c.removePlanted) {
            ASSERT_EQ(as(kOther, [&] { return unlink(path.c_str()); }), 0) << c.what;
        }
        if (c.runtimeAppears)
            makeRuntimeDirectory();
        EXPECT_EQ(farcuesend(user, "s"), 0) << c.what;
        EXPECT_EQ(host.op("test", 0), "1") << c.what;
        Handle joined = createOrJoin(name);
        ASSERT_NE(joined, nullptr) << c.what;
        EXPECT_TRUE(ch::test(joined.get())) << c.what << ": a second channel";
        EXPECT_EQ(exists(path), !c.removePlanted) << c.what;
        EXPECT_FALSE(exists(runtimeDirectory() + "/" + fileName(name))) << c.what;

        EXPECT_EQ(host.op("close", 0), "ok");
        joined.reset();
        EXPECT_FALSE(exists(file)) << c.what;
        if (c.removePlanted) { // the name is free again: the next channel is shared
            Handle next = createOrJoin(name);
            EXPECT_TRUE(exists(path)) << c.what;
        } else {
            as(kOther, [&] { return unlink(path.c_str()); });
        }
        if (c.runtimeAppears)
            std::filesystem::remove_all(runtimeDirectory());
    }
    EXPECT_EQ(host.quit(), 0);
}

// A private place is used only when it is the user's own with mode 0700: the
// runtime directory never through a symlink, the home folder also as the
// user's own symlink to such a folder (dot-folders kept under version
// control). With none the host gets no channel, and nothing is made through
// what it declined. A missing home folder is made 0700 whatever the umask.
// The user here is not root, whom no permission stops.
TEST_F(ChannelPlaces, PrivatePlacesAreCheckedBeforeUse) {
    enum Expect { inRuntime, inHome, none };
    const struct {
        const char *what;
        const char *runtime; // how the runtime directory is, or null
        const char *home;    // how the home folder is, or null
        Expect expect;
    } cases[] = {
        {"runtime directory as a login makes it", "own", nullptr, inRuntime},
        {"runtime directory a symlink to one of ours", "symlink", nullptr, inHome},
        {"runtime directory another user's", "other", nullptr, inHome},
        {"runtime directory open to others", "0755", nullptr, inHome},
        {"home folder made here, under umask 0777", nullptr, nullptr, inHome},
        {"home folder a symlink to one of ours", nullptr, "symlink", inHome},
        {"home folder a symlink to another user's", nullptr, "symlink to other", none},
        {"home folder a symlink to one of ours open to others", nullptr, "symlink to 0755", none},
        {"home folder another user's symlink to one of ours", nullptr, "other's symlink", none},
        {"home folder another user's", nullptr, "other", none},
        {"home folder open to others", nullptr, "0755", none},
    };
    const std::string runtime = std::string(px::kRuntimeRoot) + "/" + std::to_string(kVictim);
    const std::string home = victimHome_ + "/" + px::kHomeFolder;
    const std::string decoy = victimHome_ + "/decoy";
    int n = 0;
    for (const auto &c : cases) {
        const std::string name = channelObjectName("EVENT" + std::to_string(n++));
        const std::string file = fileName(name, kVictim);
        const std::string shared = std::string(px::kDirectory) + "/" + file;
        ASSERT_EQ(as(kOther, [&] { return plantSetChannelFile(shared); }), 0) << c.what;
        ASSERT_EQ(mkdir(decoy.c_str(), 0700), 0);
        ASSERT_EQ(chown(decoy.c_str(), kVictim, kVictim), 0);
        for (const auto &[how, path] : {std::pair{c.runtime, runtime}, std::pair{c.home, home}}) {
            if (how == nullptr)
                continue;
            const std::string h = how;
            if (h.find("symlink") != std::string::npos) {
                ASSERT_EQ(symlink(decoy.c_str(), path.c_str()), 0);
                const uid_t linkOwner = h == "other's symlink" ? kOther : kVictim;
                ASSERT_EQ(lchown(path.c_str(), linkOwner, linkOwner), 0);
                if (h == "symlink to other") {
                    ASSERT_EQ(chown(decoy.c_str(), kOther, kOther), 0);
                }
                if (h == "symlink to 0755") {
                    ASSERT_EQ(chmod(decoy.c_str(), 0755), 0);
                }
            } else {
                ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
                ASSERT_EQ(chown(path.c_str(), h == "other" ? kOther : kVictim, kVictim), 0);
                ASSERT_EQ(chmod(path.c_str(), h == "0755" ? 0755 : 0700), 0);
            }
        }
        // The host and the tool in one process of the user; each check that
        // fails sets a bit.
        const bool made = c.expect != none;
        auto hostAndTool = [&] {
            umask(0777);
            Handle host = createOrJoin(name);
            Handle tool = openExisting(name);
            return ((host != nullptr) != made) | ((tool != nullptr) != made) << 1 |
                   (exists(runtime + "/" + file) != (c.expect == inRuntime)) << 2 |
                   (exists(home + "/" + file) != (c.expect == inHome)) << 3;
        };
        EXPECT_EQ(as(kVictim, hostAndTool), 0) << c.what << ": fault bits";
        struct stat st {};
        if (c.expect == inHome) {
            EXPECT_EQ(stat(home.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700) << c.what;
        }
        // Only the accepted link leads there, and the channel's last close
        // leaves nothing behind.
        EXPECT_TRUE(std::filesystem::is_empty(decoy)) << c.what << ": left behind the link";
        for (const std::string &path : {runtime, home, decoy})
            std::filesystem::remove_all(path);
    }
}

// A place with no room left, whoever filled it (tmpfs has no per-user limit):
// creating a channel there gives no channel, never a bus error in the
// creator, and the tool finds nothing. A channel made before the place
// filled up goes on working, set from another process. A full shared place
// with nothing under the user's names makes nothing in the home folder.
TEST_F(ChannelPlaces, AFullPlaceGivesNoChannelAndNoCrash) {
    const struct {
        const char *what;
        // "shared", "runtime" or "home": a tiny tmpfs, filled; "inodes": the
        // shared place with all its inodes taken by another user's files
        const char *place;
    } cases[] = {
        {"the shared place, filled by another user", "shared"},
        {"the shared place, out of inodes", "inodes"},
        {"the runtime directory", "runtime"},
        {"the home folder", "home"},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string place = c.place;
        const std::string user = "FULL" + std::to_string(n++);
        const std::string name = channelObjectName(user), path = pathOf(name);
        const bool shared = place == "shared" || place == "inodes";
        const std::string mountPoint = shared               ? px::kDirectory
                                       : place == "runtime" ? px::kRuntimeRoot
                                                            : home_;
        ASSERT_EQ(mount("tmpfs", mountPoint.c_str(), "tmpfs", 0,
                        shared ? "size=256k,nr_inodes=64,mode=1777" : "size=256k,mode=755"),
                  0)
            << c.what << ": " << std::strerror(errno);
        if (place == "runtime")
            makeRuntimeDirectory();
        if (!shared) { // the name taken: the channel must go to a private place
            ASSERT_EQ(as(kOther, [&] { return plantSetChannelFile(path); }), 0) << c.what;
        }
        wl::test::Peer host;
        ASSERT_TRUE(host.started());
        ASSERT_EQ(host.create(0, channelObjectName(user + "early")), "ok 0") << c.what;

        const std::string filler =
            (place == "runtime" ? runtimeDirectory() : mountPoint) + "/filler";
        ASSERT_EQ(as(shared ? kOther : 0,
                     [&] { return place == "inodes" ? fillInodes(mountPoint) : fillUp(filler); }),
                  0)
            << c.what;
        EXPECT_EQ(host.create(1, name), "null") << c.what;
        if (shared) {
            EXPECT_FALSE(exists(homeFolder())) << c.what << ": written into the home folder";
        }
        EXPECT_EQ(host.op("test", 1), "0") << c.what << ": the host lives on";
        EXPECT_EQ(farcuesend(user, "s"), 1) << c.what;
        EXPECT_EQ(farcuesend(user + "early", "s"), 0) << c.what;
        EXPECT_EQ(host.op("test", 0), "1") << c.what;
        EXPECT_EQ(host.op("close", 0), "ok") << c.what;
        EXPECT_EQ(host.quit(), 0) << c.what;

        ASSERT_EQ(umount2(mountPoint.c_str(), MNT_DETACH), 0) << c.what;
        as(kOther, [&] { return unlink(path.c_str()); });
    }
}

// Nothing planted: making a channel writes nothing into the home folder,
// whether or not a runtime directory exists, and its last close leaves
// nothing in the shared place.
TEST_F(ChannelPlaces, NothingPlantedLeavesTheHomeFolderAlone) {
    for (const bool runtime : {false, true}) {
        if (runtime)
            makeRuntimeDirectory();
        const std::string user = runtime ? "QUIET_R" : "QUIET_H";
        wl::test::Peer host;
        ASSERT_TRUE(host.started());
        ASSERT_EQ(host.create(0, channelObjectName(user)), "ok 0") << runtime;
        EXPECT_TRUE(exists(pathOf(channelObjectName(user)))) << runtime;
        EXPECT_EQ(farcuesend(user, "s"), 0) << runtime;
        EXPECT_EQ(host.op("test", 0), "1") << runtime;
        EXPECT_EQ(host.quit(), 0);
        EXPECT_FALSE(exists(homeFolder())) << runtime << ": written into the home folder";
        EXPECT_TRUE(std::filesystem::is_empty(home_)) << runtime;
        EXPECT_TRUE(std::filesystem::is_empty(px::kDirectory)) << runtime << ": left behind";
    }
}

// The follower of the live events beside another user who fills the shared
// place: that user's names cost only their notifications (no check at all
// for names without the user's prefix, a look without an open for those with
// it), none of their objects is ever shown, and a channel pushed into the
// private place by one of them is followed there too.
TEST_F(ChannelPlaces, FollowerShowsNothingOfAnotherUsersFiles) {
    const ch::FollowLimits limits;
    const std::unique_ptr<ch::LiveFollow> follow = ch::followLive(limits);
    double now = 0;
    auto look = [&](double step) {
        now += step;
        std::vector<ch::LiveEvent> followed, listed;
        follow->look(now, followed);
        ch::listLive(listed);
        std::string text, listedText;
        for (const auto &event : followed)
            text += event.name + (event.set ? " set\n" : "\n");
        for (const auto &event : listed)
            listedText += event.name + (event.set ? " set\n" : "\n");
        EXPECT_EQ(text, listedText) << "the follower and a listing differ";
        return text;
    };
    EXPECT_EQ(look(0.02), "");
    Handle mine = createOrJoin(channelObjectName("MINE"));
    ASSERT_NE(mine, nullptr);
    const std::string pushedPath = pathOf(channelObjectName("PUSHED"));
    ASSERT_EQ(as(kOther, [&] { return plantSetChannelFile(pushedPath); }), 0);
    Handle pushed = createOrJoin(channelObjectName("PUSHED"));
    ASSERT_NE(pushed, nullptr);
    ASSERT_TRUE(exists(homeFolder() + "/" + fileName(channelObjectName("PUSHED"))));
    // The home folder is made by the create above: found at the follower's
    // next look for places.
    EXPECT_EQ(look(limits.livenessSeconds), "MINE\nPUSHED\n");

    const ch::FollowCounts before = follow->counts();
    constexpr int kUnprefixed = 500;
    // Under this user's names, made by the other (paths taken here, as this
    // user names them).
    const std::string mineFile = fileName(channelObjectName("MINE"));
    const std::vector<std::string> prefixed = {
        pathOf(channelObjectName("SET")), pathOf(channelObjectName("FIFO")),
        pathOf(channelObjectName("DIR")), pathOf(channelObjectName("LINK"))};
    ASSERT_EQ(as(kOther,
                 [&] {
                     int failed = 0;
                     for (int i = 0; i < kUnprefixed; ++i)
                         failed |= plantSetChannelFile(std::string(px::kDirectory) + "/other." +
                                                       std::to_string(i));
                     failed |= plantSetChannelFile(prefixed[0]);
                     failed |= mkfifo(prefixed[1].c_str(), 0666);
                     failed |= mkdir(prefixed[2].c_str(), 0777);
                     failed |= symlink(mineFile.c_str(), prefixed[3].c_str());
                     return failed != 0 ? 1 : 0;
                 }),
              0);
    ch::set(mine.get());
    EXPECT_EQ(look(0.02), "MINE set\nPUSHED\n");
    const ch::FollowCounts after = follow->counts();
    EXPECT_GE(after.notifications - before.notifications, kUnprefixed + prefixed.size());
    EXPECT_EQ(after.checks - before.checks, prefixed.size())
        << "names without the user's prefix were looked at";
    EXPECT_EQ(after.listings, before.listings) << "listed again for nothing";
}

// A flood of another user's notifications overflows the kernel's queue: the
// follower lists again at the next look (the listing share allows it: the
// last listing was short), so a channel that appeared and one that went
// during the flood, whose notifications were lost, show.
TEST_F(ChannelPlaces, FollowerRecoversFromAnOverflow) {
    int queue = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
    const std::unique_ptr<ch::LiveFollow> follow = ch::followLive({});
    auto look = [&, now = 0.0]() mutable {
        now += 0.02;
        std::vector<ch::LiveEvent> live;
        follow->look(now, live);
        std::string text;
        for (const auto &event : live)
            text += event.name + "\n";
        return text;
    };
    Handle going = createOrJoin(channelObjectName("GOING"));
    EXPECT_EQ(look(), "GOING\n");
    ASSERT_EQ(as(kOther,
                 [&] {
                     for (int i = 0; i <= queue / 2; ++i) {
                         const std::string path =
                             std::string(px::kDirectory) + "/flood." + std::to_string(i);
                         const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
                         if (fd < 0 || close(fd) != 0 || unlink(path.c_str()) != 0)
                             return 1;
                     }
                     return 0;
                 }),
              0);
    Handle came = createOrJoin(channelObjectName("CAME"));
    going.reset();
    const uint64_t overflows = follow->counts().overflows;
    EXPECT_EQ(look(), "CAME\n");
    EXPECT_GT(follow->counts().overflows, overflows);
}

// Creators racing the planted object's removal: some see the name taken, some
// free, yet all of them end up on one channel; also when another user has
// planted a file under the name of the creators' lock in the shared place
// and removes it with the object. The window is a few system calls wide, so
// the rounds are many; bounded by a time and a count.
TEST_F(ChannelPlaces, CreatorsRacingTheRemovalShareOneChannel) {
    constexpr int kCreators = 4, kMaxRounds = 2000;
    constexpr double kRunMs = 2000;
    std::vector<std::unique_ptr<wl::test::Peer>> creators;
    for (int i = 0; i < kCreators; ++i) {
        creators.push_back(std::make_unique<wl::test::Peer>());
        ASSERT_TRUE(creators.back()->started());
    }
    const std::string lockPath = std::string(px::kDirectory) + "/" + px::kSharedLockStem + "0";
    std::mt19937 random(4321);
    for (const bool lockPlanted : {false, true}) {
        int rounds = 0, splits = 0;
        for (const double start = wl::test::monotonicMs();
             rounds < kMaxRounds && wl::test::monotonicMs() - start < kRunMs; ++rounds) {
            const std::string id = std::string(lockPlanted ? "p" : "r") + std::to_string(rounds);
            const std::string name = channelObjectName("RACE" + id);
            const std::string path = pathOf(name);
            // The test plants and removes the objects itself (they stay another
            // user's), to have the timing in hand.
            ASSERT_EQ(plantSetChannelFile(path), 0);
            ASSERT_EQ(chown(path.c_str(), kOther, kOther), 0);
            if (lockPlanted) {
                ASSERT_EQ(plantSetChannelFile(lockPath), 0);
                ASSERT_EQ(chown(lockPath.c_str(), kOther, kOther), 0);
            }
            const double delayMs = static_cast<double>(random() % 200) / 1000;
            // Half the creators start while the name is taken, half once it is free.
            const std::string command = id + " create 0 " + wl::test::hexName(name);
            for (int i = 0; i < kCreators; ++i) {
                if (i == kCreators / 2) {
                    const double t0 = wl::test::monotonicMs();
                    while (wl::test::monotonicMs() - t0 < delayMs) {
                    }
                    ASSERT_EQ(unlink(path.c_str()), 0);
                    if (lockPlanted) {
                        ASSERT_EQ(unlink(lockPath.c_str()), 0);
                    }
                }
                ASSERT_TRUE(creators[static_cast<size_t>(i)]->process().writeLine(command));
            }
            for (auto &c : creators)
                ASSERT_TRUE(c->process().waitForOutput("ok 0 [" + id + "]", 60)) << id;
            EXPECT_EQ(creators[0]->op("set", 0), "ok");
            for (auto &c : creators)
                splits += c->op("test", 0) == "1" ? 0 : 1;
            for (auto &c : creators)
                EXPECT_EQ(c->op("close", 0), "ok");
            EXPECT_FALSE(exists(path)) << id;
            EXPECT_FALSE(exists(homeFolder() + "/" + fileName(name))) << id;
        }
        EXPECT_EQ(splits, 0) << "creators on a second channel, in " << rounds << " rounds"
                             << (lockPlanted ? ", the lock planted" : "");
        EXPECT_FALSE(exists(lockPath)) << "the creators' lock stays behind";
    }
    for (auto &c : creators)
        EXPECT_EQ(c->quit(), 0);
}

// Workers create, join, open, set and close while the test kills some of them
// at random (channel_peer's stress command checks the invariants). Bounded by
// a time and a kill count.
TEST(ChannelStress, KillsDuringConcurrentUse) {
    constexpr int kWorkers = 4;
    constexpr double kRunMs = 3000;
    constexpr int kMaxKills = 25;
    const std::string runStem = stem + "stress";
    Handle p = createOrJoin(channelObjectName(runStem + "P"));
    Handle q = createOrJoin(channelObjectName(runStem + "Q"));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    ch::set(p.get());

    std::mt19937 random(12345);
    unsigned nextCase = 1;
    const double start = wl::test::monotonicMs();
    std::vector<std::unique_ptr<wl::test::Peer>> workers(kWorkers);
    std::string failures;
    auto collect = [&failures](wl::test::Peer &w) {
        const std::string &out = w.process().output();
        for (size_t at = out.find("FAIL"); at != std::string::npos; at = out.find("FAIL", at + 1))
            failures += out.substr(at, out.find('\n', at) - at) + "\n";
    };
    auto launch = [&](int slot) {
        const double left = kRunMs - (wl::test::monotonicMs() - start);
        workers[static_cast<size_t>(slot)] = std::make_unique<wl::test::Peer>();
        wl::test::Peer &w = *workers[static_cast<size_t>(slot)];
        ASSERT_TRUE(w.started());
        // The answer comes when the run is over; read it at the end.
        ASSERT_TRUE(w.process().writeLine("1 stress " + std::to_string(nextCase++) + " " +
                                          std::to_string(static_cast<int>(left > 0 ? left : 0)) +
                                          " " + wl::test::hexName(runStem) + " " +
                                          std::to_string(slot)));
    };
    for (int i = 0; i < kWorkers; ++i)
        launch(i);
    int kills = 0;
    while (kills < kMaxKills && wl::test::monotonicMs() - start < kRunMs - 300) {
        wl::test::sleepMs(static_cast<int>(20 + random() % 150));
        const int slot = static_cast<int>(random() % kWorkers);
        workers[static_cast<size_t>(slot)]->process().kill();
        workers[static_cast<size_t>(slot)]->process().waitForOutput("<to the end>", 5);
        collect(*workers[static_cast<size_t>(slot)]);
        ++kills;
        launch(slot);
    }
    int finished = 0;
    for (auto &w : workers) {
        if (w->process().waitForOutput(" [1]", 120))
            ++finished;
        w->quit();
        collect(*w);
    }
    EXPECT_EQ(finished, kWorkers);
    EXPECT_EQ(failures, "");
    EXPECT_GT(kills, 0);

    // Everyone is gone: each name opens once more (clearing killed holders'
    // remnants), none is live, and nothing is left in the directory.
    workers.clear();
    p.reset();
    q.reset();
    std::vector<std::string> names = {"P", "Q", "E0", "E1", "E2"};
    for (int i = 0; i < kWorkers; ++i)
        names.push_back("W" + std::to_string(i));
    for (const std::string &n : names)
        EXPECT_EQ(openExisting(channelObjectName(runStem + n)), nullptr) << n;
    const std::vector<std::string> left = entriesStartingWith(fileName(channelObjectName(runStem)));
    EXPECT_TRUE(left.empty()) << left.size() << " files left, first " << left.front();
}

// A 32-bit and a 64-bit process share one channel: WL_CHANNEL_OTHER_PEER names
// a peer built for the other word size (see tests/channel_tests.cmake).
TEST(ChannelAcrossWordSizes, OtherBuildsPeerSharesTheState) {
    const char *other = std::getenv("WL_CHANNEL_OTHER_PEER");
    if (other == nullptr || !std::ifstream(other).good())
        GTEST_SKIP() << "no peer of the other word size (WL_CHANNEL_OTHER_PEER)";
    wl::test::Peer peer(other);
    ASSERT_TRUE(peer.started());
    const std::string name = channelObjectName(stem + "wordsize");
    ASSERT_EQ(peer.create(0, name), "ok 0");
    Handle joined = createOrJoin(name);
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(peer.op("set", 0), "ok");
    EXPECT_TRUE(ch::test(joined.get()));
    EXPECT_TRUE(ch::reset(joined.get()));
    EXPECT_EQ(peer.op("test", 0), "0");
    EXPECT_TRUE(ch::set(joined.get()));
    EXPECT_EQ(peer.op("test", 0), "1");
    EXPECT_EQ(peer.op("close", 0), "ok");
    joined.reset();
    EXPECT_EQ(openExisting(name), nullptr);
    EXPECT_EQ(peer.quit(), 0);
}

} // namespace
