// The channel on POSIX systems: a small file per user and name, holding one
// 32-bit atomic word that every handle maps.
//
// Lifetime rides on flock: every open handle holds a shared lock on its own
// open file. Whoever takes the exclusive lock without waiting knows that
// nobody else holds the object. The last closer removes the name that way, and
// an opener that finds a channel nobody holds (a killed holder's remnant)
// removes it and starts again; a file of ours without a channel's header is
// never removed. Only the holder of the exclusive lock on the file that
// a name refers to ever removes that name, and publishing never replaces a
// name, so a name cannot change under the one who checked it.
//
// Objects are built complete as unnamed files, their storage reserved, and
// then linked under their name, so nobody ever maps a half-built one and no
// store through a mapping needs room that a full file system lacks.
//
// Places. The shared-memory directory is the same for every process of the
// machine (a desktop, ssh, cron), but every user may write into it: anyone can
// plant an object under another user's name. Such an object (anything that is
// not a channel of ours) is never joined and never removed; the channel then
// lives in a private place that only the user can write into: the runtime
// directory /run/user/<uid> when it is the user's own with mode 0700 (memory,
// gone at logout like the shared directory), else ~/.farcue, the home taken
// from the password database, not the environment, made 0700 when missing
// (or the user's own symlink to such a folder). A directory is checked
// (owner, mode) through the descriptor that is then used, and no name in any
// place is opened through a symlink. The shared directory, which nothing
// checks, is reached by its path, and the private ones are opened only when a
// search gets to them: opening a channel found in the shared place (the
// tool's case, once per trigger) opens no directory at all.
// Joining and opening search the shared place, then both private places: a
// channel's creator may have seen a runtime directory that a later caller
// (cron, no session) does not, or the reverse.
//
// Creating. Looking in three places and then creating is not atomic the way
// linking into one directory is: if the planted object goes away between one
// creator's look and its create in the private place, another creator sees a
// free shared name and makes a second channel there. So creating holds a lock
// that only the user can take (see CreatorsLock): an exclusive flock on a
// file of the user's in the shared place, or in the private place when
// another user holds that name. Under it the creator looks again and creates
// only where no place has a live channel, so a channel in a private place is
// found by every later caller, even once the planted object is gone. Every
// creator takes it, since one that sees the name free may race one that saw
// it taken. Joining a live channel needs no lock, nor does opening; a user
// without a usable private place needs none either, having only the shared
// place.
//
// Left open: two creators racing while the runtime directory appears or goes
// (the user's first session starts, or the last one ends and logind removes
// it along with the user's shared-memory files) may look for the private lock
// in different places; a planted object removed at that same moment could
// then leave two channels. So could two creators that both find the shared
// place out of inodes and the name there held by another user's object, with
// no private place yet: they make it unlocked.
#include "channel/event_channel_posix.h"
#include "channel/event_channel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wl::channel {

using namespace posix;

namespace {

// What a file must be to be joined as a channel or as a report.
struct Kind {
    size_t size;
    uint32_t magic;
    uint32_t version;
};
constexpr Kind kChannelKind{sizeof(SharedBlock), kMagic, kVersion};
constexpr Kind kReportKind{sizeof(ReportBlock), kReportMagic, kReportVersion};
constexpr mode_t kMode = 0600;
// Each round is lost only to another process's progress; the bound keeps a
// broken file system from spinning for ever.
constexpr int kMaxRounds = 10000;

} // namespace

struct Channel {
    std::atomic<uint32_t> *state;
    SharedBlock *block;
    int fd;
    int directory; // AT_FDCWD for the shared place, whose names are paths
    char name[sizeof posix::kDirectory + posix::kFileNameCapacity]; // within `directory`
    // The report beside it: null and -1 while there is none.
    ReportBlock *report;
    int reportFd;
    int slot;      // the holder's slot, -1 until hold()
    bool creating; // a module's handle, which makes the report when it is missing
    std::atomic<uint32_t> ownCounts[2]; // counted into when there is no report
};

namespace posix {

bool fileName(const char *objectName, unsigned uid, char (&out)[kFileNameCapacity]) {
    if (objectName == nullptr)
        return false;
    // Names made by makeChannelName all start with the prefix; leaving it out
    // keeps every one of them within a file name, escapes and all.
    constexpr size_t prefixLength = sizeof kNamePrefix - 1;
    const bool prefixed = std::strncmp(objectName, kNamePrefix, prefixLength) == 0;
    int n = std::snprintf(out, kFileNameCapacity, "farcue.%u%c", uid, prefixed ? '.' : '-');
    if (n < 0)
        return false;
    size_t at = static_cast<size_t>(n);
    for (const char *p = objectName + (prefixed ? prefixLength : 0); *p != '\0'; ++p) {
        const char c = *p;
        const bool escaped = c == '/' || c == '%';
        if (at + (escaped ? 2 : 1) >= kFileNameCapacity)
            return false;
        if (escaped) {
            out[at++] = '%';
            out[at++] = c == '/' ? 's' : '%';
        } else {
            out[at++] = c;
        }
    }
    out[at] = '\0';
    return true;
}

} // namespace posix

namespace {

enum class Mode { createOrJoin, openExisting };

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the open file `fd` (described by `st`) holds a channel's header.
// Read, not loaded through a mapping: a fault there on a page that is a hole
// (a file of ours made by something else) allocates it, a bus error once the
// file system is full. Read, a hole shows no header; a header read means the
// page is there, so nothing through the mapping needs room.
bool holds(int fd, const struct stat &st, const Kind &kind) {
    uint32_t header[2] = {};
    return st.st_size == static_cast<off_t>(kind.size) &&
           pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
           header[0] == kind.magic && header[1] == kind.version;
}

// Called with the exclusive lock on `fd` held: removes the name if it still
// refers to this file.
void unlinkIfStillNamed(int directory, const char *name, int fd) {
    struct stat mine {
    }, named{};
    if (fstat(fd, &mine) == 0 && fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        sameFile(mine, named))
        unlinkat(directory, name, 0);
}

template <class Block> Block *mapBlock(int fd) {
    // Populated at once: the first store would otherwise fault it in, one
    // more trip into the kernel for a tool that maps only to store once, or
    // for an instance's first count in the audio thread.
    void *p =
        mmap(nullptr, sizeof(Block), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<Block *>(p);
}

void closeIfOpen(int fd) {
    if (fd >= 0)
        ::close(fd);
}

// What one attempt at the name found, when it did not give a file.
constexpr int kFailed = -1; // a system call failed: give up
constexpr int kAbsent = -2; // no file of that name
constexpr int kAgain = -3;  // the picture changed under us: look again
constexpr int kTaken = -4;  // something that is not a channel of ours: leave it be

// Builds a new object of `kind`, not set and counting nothing, and publishes
// it under `name` with this process's shared lock already on it. `self` names
// `directory` from within it ("." or, for AT_FDCWD, its path). Returns the
// open file, kFailed, or kAgain when someone else published first.
int publishNew(int directory, const char *self, const char *name, const Kind &kind) {
    int fd = openat(directory, self, O_TMPFILE | O_RDWR | O_CLOEXEC, kMode);
    if (fd < 0)
        return kFailed;
    // The umask must not decide who may use the object. The storage is
    // reserved and written before anything maps it: a store through a mapping
    // into a full file system (anyone can fill /dev/shm) is a bus error, and
    // one in the host's audio thread would end the host.
    uint32_t initial[kReportSize / sizeof(uint32_t)] = {kind.magic, kind.version};
    static_assert(sizeof initial >= sizeof(SharedBlock), "room for either block");
    const auto size = static_cast<ssize_t>(kind.size);
    if (fchmod(fd, kMode) != 0 || posix_fallocate(fd, 0, size) != 0 ||
        pwrite(fd, initial, kind.size, 0) != size || flock(fd, LOCK_SH) != 0) {
        ::close(fd);
        return kFailed;
    }

    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    int linked = linkat(AT_FDCWD, path, directory, name, AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT) // no /proc: needs a capability, but try
        linked = linkat(fd, "", directory, name, AT_EMPTY_PATH);
    if (linked != 0) {
        const bool taken = errno == EEXIST;
        ::close(fd);
        return taken ? kAgain : kFailed;
    }
    return fd;
}

void removeIfDead(int directory, const char *name, uid_t uid);

// Opens the live object of `kind` under `name`, holding a shared lock on it.
// Returns the open file, kFailed, kAbsent, kTaken, or kAgain after removing a
// remnant or finding that the last holder removed the name while we looked.
int joinExisting(int directory, const char *name, uid_t uid, const Kind &kind) {
    int fd = openat(directory, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        switch (errno) {
        case ENOENT:
            return kAbsent;
        case EMFILE:
        case ENFILE:
        case ENOMEM:
            return kFailed;
        default: // a symlink, a directory, a socket, another user's file...
            return kTaken;
        }
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        ::close(fd);
        return kFailed;
    }
    if (!isOurs(st, uid)) {
        ::close(fd);
        return kTaken;
    }
    // Exclusive first, never as an upgrade: a failed upgrade would drop the
    // shared lock that is the only sign of a holder.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds it. A channel's remnant goes; a file of the user's own
        // that only looks like one by its name and mode stays.
        const bool remnant = holds(fd, st, kind);
        if (remnant)
            unlinkIfStillNamed(directory, name, fd);
        if (remnant && kind.magic == kMagic) { // and the report that nobody holds either
            char report[sizeof Channel::name + sizeof kReportSuffix];
            if (std::snprintf(report, sizeof report, "%s%s", name, kReportSuffix) <
                static_cast<int>(sizeof report))
                removeIfDead(directory, report, uid);
        }
        ::close(fd);
        return remnant ? kAgain : kTaken;
    }
    if (errno != EWOULDBLOCK || flock(fd, LOCK_SH) != 0) {
        ::close(fd);
        return kFailed;
    }
    // The last holder may have closed, and removed the name, between the two
    // locks.
    if (fstat(fd, &st) != 0 || st.st_nlink == 0) {
        ::close(fd);
        return kAgain;
    }
    if (!holds(fd, st, kind)) {
        ::close(fd);
        return kTaken;
    }
    return fd;
}

// A directory that only this user can write into: ours, mode 0700, not
// reached through a symlink at `path`'s last step unless `ownLink` allows a
// symlink of ours there. -1 when there is none.
int openOwnDirectory(int parent, const char *path, bool create, bool ownLink, uid_t uid) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    struct stat link {};
    const bool followed = ownLink && fstatat(parent, path, &link, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISLNK(link.st_mode) && link.st_uid == uid;
    // What the link leads to is checked below, through the descriptor.
    int fd = openat(parent, path, followed ? flags & ~O_NOFOLLOW : flags);
    if (fd < 0 && errno == ENOENT && create && mkdirat(parent, path, 0700) == 0) {
        // Before opening: under a umask that takes the owner's rights, the
        // new folder could not be opened, and would stay unusable. A failure
        // shows below, as a mode other than 0700.
        [[maybe_unused]] const int modeSet = fchmodat(parent, path, 0700, 0);
        fd = openat(parent, path, flags);
    }
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
        (st.st_mode & 0777) != 0700) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int openRuntimeDirectory(uid_t uid) {
    char path[64];
    std::snprintf(path, sizeof path, "%s/%u", posix::kRuntimeRoot, static_cast<unsigned>(uid));
    return openOwnDirectory(AT_FDCWD, path, false, false, uid);
}

// The home folder the password database names for `uid`, into `out`; false
// when there is none.
bool lookUpHome(uid_t uid, std::string &out) {
    passwd entry{};
    passwd *found = nullptr;
    std::unique_ptr<char[]> buffer;
    int error = ERANGE;
    for (size_t size = 1024; error == ERANGE && size <= (1u << 20); size *= 4) {
        buffer.reset(new (std::nothrow) char[size]);
        if (buffer == nullptr)
            return false;
        error = getpwuid_r(uid, &entry, buffer.get(), size, &found);
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return false;
    out = found->pw_dir;
    return true;
}

// Read from the password database again only when /etc/passwd has changed
// (or another user asks): a tool that opens many names (the relay, missing
// ones searched in every place) would otherwise read the database for each.
bool homeOf(uid_t uid, std::string &out) {
    struct Seen {
        uid_t uid;
        dev_t device;
        ino_t inode;
        off_t size;
        timespec changed;
        bool operator==(const Seen &o) const {
            return uid == o.uid && device == o.device && inode == o.inode && size == o.size &&
                   changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
        }
    };
    static std::mutex guard;
    static Seen cachedFor{};
    static std::string cached;
    static bool known = false;
    struct stat st {};
    const bool seen = ::stat("/etc/passwd", &st) == 0;
    const Seen now{uid, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
    std::lock_guard<std::mutex> lock(guard);
    if (!seen || !known || !(cachedFor == now)) {
        known = false;
        if (!lookUpHome(uid, cached))
            return false; // not kept: the next call looks again
        cachedFor = now;
        known = seen;
    }
    out = cached;
    return true;
}

int openHomeFolder(bool create, uid_t uid) {
    std::string path;
    if (!homeOf(uid, path))
        return -1;
    const int home = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0)
        return -1;
    // Many users keep dot-folders elsewhere (under version control) and link
    // them into their home.
    const int folder = openOwnDirectory(home, posix::kHomeFolder, create, true, uid);
    ::close(home);
    return folder;
}

// The places to search, in order. The shared place is its path (AT_FDCWD, and
// names made paths); the private ones are opened as directories, and only
// when a search gets that far: joining a channel in the shared place needs no
// runtime directory and no password database.
struct Places {
    enum { shared, runtime, home, count };
    static constexpr int kUnusable = -1, kNotYet = -2;
    const uid_t uid = geteuid();
    int fd[count] = {AT_FDCWD, kNotYet, kNotYet};
    char name[posix::kFileNameCapacity] = {};
    char sharedName[sizeof posix::kDirectory + posix::kFileNameCapacity] = {};

    Places() = default;
    ~Places() {
        for (int f : fd)
            closeIfOpen(f);
    }
    Places(const Places &) = delete;
    Places &operator=(const Places &) = delete;

    // The channel's file name, in every place. False when there is none.
    bool setName(const char *objectName) {
        return posix::fileName(objectName, static_cast<unsigned>(uid), name) &&
               std::snprintf(sharedName, sizeof sharedName, "%s/%s", posix::kDirectory, name) > 0;
    }
    // What names within `directory(place)`: a file, and the place itself.
    const char *nameIn(int place) const { return place == shared ? sharedName : name; }
    static const char *self(int place) { return place == shared ? posix::kDirectory : "."; }

    int directory(int place) {
        if (fd[place] == kNotYet)
            fd[place] = place == runtime ? openRuntimeDirectory(uid) : openHomeFolder(false, uid);
        return fd[place];
    }

    // Where a channel goes when the shared name is taken, and where the lock
    // lives when the shared one cannot: the runtime directory, else the home
    // folder, made if need be unless `existing`.
    int privatePlace(bool existing = false) {
        if (directory(runtime) >= 0)
            return runtime;
        if (directory(home) < 0 && !existing)
            fd[home] = openHomeFolder(true, uid);
        return fd[home] >= 0 ? int{home} : kUnusable;
    }

    // Whether a channel can go into the shared place: a search finds no name
    // there as well when the directory itself is missing.
    static bool sharedExists() {
        struct stat st {};
        return stat(posix::kDirectory, &st) == 0 && S_ISDIR(st.st_mode);
    }
};

// A live channel in any place, the shared one first. Returns the open file
// and sets `where`, or kAbsent (with `sharedFree` telling whether nothing at
// all lies under the shared name), kAgain or kFailed.
int search(Places &places, int &where, bool &sharedFree) {
    sharedFree = false;
    for (int i = 0; i < Places::count; ++i) {
        const int directory = places.directory(i);
        if (directory == Places::kUnusable)
            continue;
        const int found = joinExisting(directory, places.nameIn(i), places.uid, kChannelKind);
        if (i == Places::shared)
            sharedFree = found == kAbsent;
        if (found == kAbsent || found == kTaken)
            continue;
        where = i;
        return found;
    }
    return kAbsent;
}

// A creators' lock: the file `name` in `directory`, made there if `create`.
// Blocks while another creator holds it. kTaken when something that is not
// such a lock holds the name: anything but an empty file of ours that only we
// can open (another user's could be held for ever; a file of the user's own
// is not ours to remove on release). kFailed when there is none for another
// reason: missing, or no room to make it.
int takeLock(int directory, const char *name, bool create, uid_t uid) {
    for (int round = 0; round < kMaxRounds; ++round) {
        const int fd =
            openat(directory, name,
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0), kMode);
        if (fd < 0) {
            switch (errno) {
            case ENOENT:
            case ENOSPC:
            case EDQUOT:
            case EMFILE:
            case ENFILE:
            case ENOMEM:
            case EROFS:
                return kFailed;
            default: // a symlink, a directory, another user's file...
                return kTaken;
            }
        }
        struct stat st {};
        if (fstat(fd, &st) != 0 || !isOurs(st, uid) || st.st_size != 0) {
            ::close(fd);
            return kTaken;
        }
        fchmod(fd, kMode); // a file made under the umask 0777 would open no more
        int locked = 0;
        while ((locked = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        // Still the file under the name? A logout may remove a user's files
        // in the shared place; a creator of the next file would not wait.
        struct stat named {};
        if (locked == 0 && fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            sameFile(st, named))
            return fd;
        ::close(fd);
        if (locked != 0)
            return kFailed;
    }
    return kFailed;
}

bool sharedLockIsOurs(const char *path, uid_t uid) {
    struct stat st {};
    return fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && isOurs(st, uid);
}

// The lock every creator holds while it looks again and creates. It lives in
// the shared place, so that a user whose name nobody has taken writes nothing
// into the home folder. Where another user holds its name there, creators
// take the one in the private place instead (made if need be). Where the
// shared place has no room for it (out of inodes), it has none for a channel
// either: creators then take a private lock only where one can be had without
// making a place, so that nothing but another user's object makes the home
// folder (the creator who then makes it for a channel does so unlocked). One that
// finds the shared lock usable also takes an existing private one, to wait for
// such creators. A creator under the private lock looks at the shared one
// again once it holds it, and starts over if it has become ours: whoever
// makes the shared lock later finds the private one and waits. Neither ever
// waits for the shared lock while holding the private one.
//
// The shared lock's holder removes it on release, so that nothing stays
// behind in the shared place; a creator that was waiting for it finds the
// name gone once it holds the file (see takeLock) and starts over.
struct CreatorsLock {
    int fd[2] = {-1, -1}; // shared, private
    char sharedPath[sizeof posix::kDirectory + posix::kFileNameCapacity] = {};

    CreatorsLock() = default;
    CreatorsLock(const CreatorsLock &) = delete;
    CreatorsLock &operator=(const CreatorsLock &) = delete;
    ~CreatorsLock() { release(); }
    void release() {
        if (fd[0] >= 0)
            unlinkIfStillNamed(AT_FDCWD, sharedPath, fd[0]);
        for (int &f : fd) {
            closeIfOpen(f);
            f = -1;
        }
    }

    // False when a lock that is needed cannot be taken.
    bool take(Places &places) {
        std::snprintf(sharedPath, sizeof sharedPath, "%s/%s%u", posix::kDirectory,
                      posix::kSharedLockStem, static_cast<unsigned>(places.uid));
        for (int round = 0; round < kMaxRounds; ++round) {
            fd[0] = takeLock(AT_FDCWD, sharedPath, true, places.uid);
            const bool noRoom = fd[0] == kFailed && Places::sharedExists();
            if (fd[0] >= 0 || noRoom) {
                const int place = places.privatePlace(true);
                if (place >= 0)
                    fd[1] = takeLock(places.directory(place), posix::kLockName, false, places.uid);
                return true;
            }
            const int place = places.privatePlace();
            if (place < 0) // only the shared place, where publishing alone is atomic
                return true;
            fd[1] = takeLock(places.directory(place), posix::kLockName, true, places.uid);
            if (fd[1] < 0)
                return false;
            if (!sharedLockIsOurs(sharedPath, places.uid))
                return true;
            release();
        }
        return false;
    }
};

// The live report under `name` in `directory`, made there if missing and
// `create`: its open file with our shared lock on it, or a negative value.
// It sits beside its channel, so no other place is searched, and publishing
// by a link decides alone which of two creators makes it.
int openReport(int directory, const char *name, uid_t uid, bool create) {
    const char *self = directory == AT_FDCWD ? posix::kDirectory : ".";
    for (int round = 0; round < kMaxRounds; ++round) {
        int fd = joinExisting(directory, name, uid, kReportKind);
        if (fd == kAbsent && create)
            fd = publishNew(directory, self, name, kReportKind);
        if (fd != kAgain)
            return fd;
    }
    return kFailed;
}

// Gives the handle its report when one can be had; without one it works on
// the event alone.
void attachReport(Channel &channel, uid_t uid) {
    char name[sizeof channel.name + sizeof kReportSuffix];
    std::snprintf(name, sizeof name, "%s%s", channel.name, kReportSuffix);
    const int fd = openReport(channel.directory, name, uid, channel.creating);
    ReportBlock *report = fd >= 0 ? mapBlock<ReportBlock>(fd) : nullptr;
    if (report == nullptr) {
        closeIfOpen(fd);
        return;
    }
    channel.reportFd = fd;
    channel.report = report;
}

ChannelHandle open(const char *objectName, Mode mode) {
    Channel *channel = new (std::nothrow) Channel{};
    if (channel == nullptr)
        return nullptr;
    channel->reportFd = -1;
    channel->slot = -1;
    channel->creating = mode == Mode::createOrJoin;
    Places places;
    if (!places.setName(objectName)) {
        delete channel;
        return nullptr;
    }
    CreatorsLock lock;
    bool locked = false;
    int fd = kFailed, where = -1;
    for (int round = 0; round < kMaxRounds; ++round) {
        bool sharedFree = false;
        fd = search(places, where, sharedFree);
        if (fd == kAgain)
            continue;
        if (fd != kAbsent || mode == Mode::openExisting)
            break;
        if (!locked) {
            // Look again under the lock before creating anything.
            locked = true;
            if (!lock.take(places))
                break;
            continue;
        }
        where = sharedFree && Places::sharedExists() ? int{Places::shared} : places.privatePlace();
        fd = where >= 0 ? publishNew(places.directory(where), Places::self(where),
                                     places.nameIn(where), kChannelKind)
                        : kFailed;
        if (fd != kAgain)
            break;
    }
    SharedBlock *block = fd >= 0 ? mapBlock<SharedBlock>(fd) : nullptr;
    if (block == nullptr) {
        closeIfOpen(fd);
        delete channel;
        return nullptr;
    }
    channel->fd = fd;
    channel->directory = places.fd[where];
    places.fd[where] = Places::kUnusable; // the handle keeps the place it lives in
    std::snprintf(channel->name, sizeof channel->name, "%s", places.nameIn(where));
    channel->block = block;
    channel->state = &block->state;
    // Still under the creators' lock, if this call took it.
    attachReport(*channel, places.uid);
    lock.release();
    return channel;
}

// Removes `name` in `directory` when it is a channel or a report of ours
// that nobody holds, as an opener removes a remnant.
void removeIfDead(int directory, const char *name, uid_t uid) {
    const int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    if (fstat(fd, &st) == 0 && isOurs(st, uid) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        (holds(fd, st, kChannelKind) || holds(fd, st, kReportKind)))
        unlinkIfStillNamed(directory, name, fd);
    ::close(fd);
}

// The holders of the report whose slot words are `words`, read from `fd`;
// `own` is the slot the caller's own handle holds (its lock is no other's).
void countHolders(int fd, const uint32_t *words, int own, Report &out) {
    for (size_t i = 0; i < kSlots; ++i) {
        const uint32_t word = words[i];
        if ((word & kHeld) == 0 || (static_cast<int>(i) != own && !slotLocked(fd, i)))
            continue;
        ++out.holders;
        const auto mode = static_cast<HolderMode>(word & 0xFF);
        out.pulsed += mode == HolderMode::pulsed ? 1 : 0;
        out.continuous += mode == HolderMode::continuous ? 1 : 0;
    }
}

// The report beside the channel `channelName` in `directory`, read without
// joining it (as a listing reads): unknown when there is none of ours.
void readReportBeside(int directory, const char *channelName, uid_t uid, Report &out) {
    out = Report{};
    char name[sizeof Channel::name + sizeof kReportSuffix];
    if (std::snprintf(name, sizeof name, "%s%s", channelName, kReportSuffix) >=
        static_cast<int>(sizeof name))
        return;
    const int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    uint32_t words[kReportSize / sizeof(uint32_t)] = {};
    if (fstat(fd, &st) == 0 && isOurs(st, uid) && holds(fd, st, kReportKind) &&
        pread(fd, words, sizeof words, 0) == static_cast<ssize_t>(sizeof words)) {
        out.known = true;
        out.takes = words[offsetof(ReportBlock, takes) / sizeof(uint32_t)];
        out.calls = words[offsetof(ReportBlock, calls) / sizeof(uint32_t)];
        countHolders(fd, words + kReportHeaderWords, -1, out);
    }
    ::close(fd);
}

// Each entry of place `i` given to visit(directory, name) until it returns
// false. False when the place cannot be read.
template <class Visit> bool forEachEntry(Places &places, int i, Visit visit) {
    // The shared place by its path; the private ones as checked places.
    const int directory = i == Places::shared
                              ? ::open(posix::kDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : places.directory(i);
    if (directory < 0)
        return false;
    // Its own descriptor: closing the listing closes it.
    DIR *listing = fdopendir(fcntl(directory, F_DUPFD_CLOEXEC, 0));
    if (i == Places::shared)
        ::close(directory);
    if (listing == nullptr)
        return false;
    while (const dirent *entry = readdir(listing))
        if (!visit(dirfd(listing), entry->d_name))
            break;
    closedir(listing);
    return true;
}

// Whether `name` in `directory` is a live channel of ours, and its state.
bool readLive(int directory, const char *name, uid_t uid, bool &set) {
    const int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    uint32_t state = 0;
    const bool live = fstat(fd, &st) == 0 && isOurs(st, uid) && holdsChannel(fd, st) &&
                      heldByAnyone(fd) &&
                      pread(fd, &state, sizeof state, offsetof(SharedBlock, state)) ==
                          static_cast<ssize_t>(sizeof state);
    ::close(fd);
    set = state != 0;
    return live;
}

} // namespace

namespace posix {

bool channelStem(unsigned uid, char (&out)[kFileNameCapacity]) {
    return fileName(kNamePrefix, uid, out);
}

bool isOurs(const struct stat &st, uid_t uid) {
    return S_ISREG(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

bool holdsChannel(int fd, const struct stat &st) { return holds(fd, st, kChannelKind); }
bool holdsReport(int fd, const struct stat &st) { return holds(fd, st, kReportKind); }

bool heldByAnyone(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

bool slotLocked(int fd, size_t i) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(offsetof(ReportBlock, slots) + i * sizeof(uint32_t));
    range.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
}

std::string unescapedName(const char *afterStem) {
    std::string name;
    bool verbatim = false;
    for (const char *p = afterStem; *p != '\0' && !verbatim; ++p) {
        if (*p != '%') {
            name += *p;
        } else if (p[1] == 's' || p[1] == '%') {
            name += p[1] == 's' ? '/' : '%';
            ++p;
        } else {
            verbatim = true;
        }
    }
    return verbatim ? std::string(afterStem) : name;
}

// Its escapes read as fileName writes them, up to one that fileName never
// writes.
bool isReportName(const char *afterStem) {
    for (const char *p = afterStem; *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        if (p[1] != 's' && p[1] != '%')
            return std::strcmp(p, kReportSuffix) == 0;
        ++p;
    }
    return false;
}

int openRuntimePlace(uid_t uid) { return openRuntimeDirectory(uid); }
int openHomePlace(uid_t uid) { return openHomeFolder(false, uid); }

} // namespace posix

bool listLive(std::vector<LiveEvent> &out) {
    out.clear();
    Places places;
    if (!places.setName(kNamePrefix))
        return false;
    const size_t length = std::strlen(places.name);
    bool complete = true, readable = false;
    for (int i = 0; i < Places::count && complete; ++i) {
        readable |= forEachEntry(places, i, [&](int directory, const char *name) {
            bool set = false;
            if (std::strncmp(name, places.name, length) != 0 || isReportName(name + length) ||
                !readLive(directory, name, places.uid, set))
                return true;
            if (out.size() == kListLimit)
                return complete = false;
            out.push_back({unescapedName(name + length), set, {}});
            readReportBeside(directory, name, places.uid, out.back().report);
            return true;
        });
    }
    // One channel per name is the rule; should two places both hold one, the
    // first place searched is the one that openers find.
    std::stable_sort(out.begin(), out.end(),
                     [](const LiveEvent &a, const LiveEvent &b) { return a.name < b.name; });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const LiveEvent &a, const LiveEvent &b) { return a.name == b.name; }),
              out.end());
    return complete && readable;
}

void removeDeadChannels(const char *objectNamePrefix) {
    Places places;
    if (!places.setName(objectNamePrefix))
        return;
    const size_t length = std::strlen(places.name);
    for (int i = 0; i < Places::count; ++i) {
        forEachEntry(places, i, [&](int directory, const char *name) {
            if (std::strncmp(name, places.name, length) == 0)
                removeIfDead(directory, name, places.uid);
            return true;
        });
    }
}

ChannelHandle createOrJoin(const char *objectName) { return open(objectName, Mode::createOrJoin); }

ChannelHandle openExisting(const char *objectName) { return open(objectName, Mode::openExisting); }

bool set(ChannelHandle handle) {
    if (handle == nullptr)
        return false;
    handle->state->store(1, std::memory_order_release);
    return true;
}

bool reset(ChannelHandle handle) {
    if (handle == nullptr)
        return false;
    handle->state->store(0, std::memory_order_release);
    return true;
}

bool test(ChannelHandle handle) {
    return handle != nullptr && handle->state->load(std::memory_order_acquire) != 0;
}

bool readReport(ChannelHandle handle, Report &out) {
    out = Report{};
    if (handle == nullptr)
        return false;
    if (handle->report == nullptr)
        attachReport(*handle, geteuid());
    const ReportBlock *report = handle->report;
    if (report == nullptr)
        return false;
    out.known = true;
    out.takes = report->takes.load(std::memory_order_acquire);
    out.calls = report->calls.load(std::memory_order_relaxed);
    uint32_t words[kSlots];
    for (size_t i = 0; i < kSlots; ++i)
        words[i] = report->slots[i].load(std::memory_order_relaxed);
    countHolders(handle->reportFd, words, handle->slot, out);
    return true;
}

bool hold(ChannelHandle handle, HolderMode mode) {
    if (handle == nullptr || handle->report == nullptr || !handle->creating)
        return false;
    ReportBlock &report = *handle->report;
    const uint32_t word = kHeld | static_cast<uint32_t>(mode);
    if (handle->slot >= 0) {
        report.slots[handle->slot].store(word, std::memory_order_release);
        return true;
    }
    // Free slots first (a holder that left cleared its word), then those of
    // holders that ended without leaving.
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < kSlots; ++i) {
            const bool looksFree = report.slots[i].load(std::memory_order_relaxed) == 0;
            if (looksFree != (pass == 0))
                continue;
            struct flock range {};
            range.l_type = F_WRLCK;
            range.l_whence = SEEK_SET;
            range.l_start = static_cast<off_t>(offsetof(ReportBlock, slots) + i * sizeof(uint32_t));
            range.l_len = 1;
            if (fcntl(handle->reportFd, F_OFD_SETLK, &range) != 0)
                continue;
            handle->slot = static_cast<int>(i);
            report.slots[i].store(word, std::memory_order_release);
            return true;
        }
    }
    return false;
}

Counters counters(ChannelHandle handle) {
    static std::atomic<uint32_t> nowhere[2];
    if (handle == nullptr)
        return {&nowhere[0], &nowhere[1]};
    if (handle->report == nullptr || !handle->creating)
        return {&handle->ownCounts[0], &handle->ownCounts[1]};
    return {&handle->report->takes, &handle->report->calls};
}

void close(ChannelHandle handle) {
    if (handle == nullptr)
        return;
    if (handle->report != nullptr) {
        // The slot's word first: its lock goes with the file.
        if (handle->slot >= 0)
            handle->report->slots[handle->slot].store(0, std::memory_order_release);
        munmap(handle->report, sizeof(ReportBlock));
        char name[sizeof handle->name + sizeof kReportSuffix];
        std::snprintf(name, sizeof name, "%s%s", handle->name, kReportSuffix);
        if (flock(handle->reportFd, LOCK_EX | LOCK_NB) == 0)
            unlinkIfStillNamed(handle->directory, name, handle->reportFd);
        ::close(handle->reportFd);
    }
    munmap(handle->block, sizeof(SharedBlock));
    // An upgrade that fails drops the shared lock, which is what closing does
    // anyway; one that succeeds means this was the last handle.
    if (flock(handle->fd, LOCK_EX | LOCK_NB) == 0)
        unlinkIfStillNamed(handle->directory, handle->name, handle->fd);
    ::close(handle->fd);
    closeIfOpen(handle->directory);
    delete handle;
}

std::string whyNoneLive(const std::string &) {
    return "no channel could be made: /dev/shm may have no room left (df /dev/shm; df -i "
           "/dev/shm), or another user's object holds the name there and no private place is "
           "usable (the guide's \"Troubleshooting on Linux\")";
}

} // namespace wl::channel
