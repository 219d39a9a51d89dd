// Following the user's channels on POSIX systems: inotify on each place the
// channel uses (the shared directory and the private ones, see
// event_channel_posix.cpp), and each known channel's file and report mapped
// for reading.
//
// Nothing here takes a channel's lock for longer than a try: the files are
// opened read-only and mapped without a lock, so the last holder's close
// finds nobody and removes the name as if nobody watched; the follower hears
// of it and lets go. A killed holder's file stays without any notification,
// so each known channel is tried for a holder every livenessSeconds.
//
// What others do in the shared directory costs the read of its notification
// (a name compared with the user's prefix); a name with the prefix costs a
// stat, and an open only when the file is the user's. The reads per look are
// bounded; what is left waits in the kernel's queue. When that overflows, or
// falls more than a few looks behind, a full listing catches up, no more
// often than the listing share allows; in a flood too fast to follow,
// nothing is watched from then until that listing (each look's reading of
// the known channels goes on), so the flood costs the listings' share.
#include "channel/live_follow.h"

#include "channel/event_channel_posix.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace wl::channel {
namespace {

using namespace posix;

enum { kShared, kRuntime, kHome, kPlaces };

// A file of ours (checked by `holds`) mapped for reading only, never locked.
template <class Block> class View {
  public:
    View() = default;
    View(const View &) = delete;
    View &operator=(const View &) = delete;
    View(View &&o) noexcept { *this = std::move(o); }
    View &operator=(View &&o) noexcept {
        if (this != &o) {
            release();
            std::swap(fd_, o.fd_);
            std::swap(block_, o.block_);
            std::swap(inode_, o.inode_);
        }
        return *this;
    }
    ~View() { release(); }

    bool open(int directory, const char *name, uid_t uid, bool (*holds)(int, const struct stat &)) {
        release();
        const int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return false;
        struct stat st {};
        void *p = MAP_FAILED;
        if (fstat(fd, &st) == 0 && isOurs(st, uid) && holds(fd, st))
            p = mmap(nullptr, sizeof(Block), PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            ::close(fd);
            return false;
        }
        fd_ = fd;
        block_ = static_cast<const Block *>(p);
        inode_ = st.st_ino;
        return true;
    }
    void release() {
        if (block_ != nullptr)
            munmap(const_cast<Block *>(block_), sizeof(Block));
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        block_ = nullptr;
        inode_ = 0;
    }
    const Block *block() const { return block_; }
    int fd() const { return fd_; }
    ino_t inode() const { return inode_; }

  private:
    int fd_ = -1;
    const Block *block_ = nullptr;
    ino_t inode_ = 0;
};

struct Known {
    int place = 0;
    std::string file; // within the place
    std::string name; // the user's
    View<SharedBlock> channel;
    View<ReportBlock> report;
    double probeAt = 0;  // the next try for a holder
    double scanAt = 0;   // the next read of the held slots
    double verifyAt = 0; // the next check of the held slots' locks
    // The report's held slots (index, word) as last verified, and what they
    // came to: rechecked when they change or verifyAt comes.
    std::vector<std::pair<uint32_t, uint32_t>> held;
    uint32_t holders = 0, pulsed = 0, continuous = 0;
    uint64_t seen = 0; // the listing that last saw it
};

using Key = std::pair<int, std::string>;

class PosixFollow final : public LiveFollow {
  public:
    explicit PosixFollow(const FollowLimits &limits) : limits_(limits), buffer_(kBufferBytes) {
        channelStem(static_cast<unsigned>(uid_), stem_);
        stemLength_ = std::strlen(stem_);
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ < 0)
            ++counts_.overflows;
    }

    ~PosixFollow() override {
        for (Place &p : places_)
            if (p.directory >= 0)
                ::close(p.directory);
        if (inotify_ >= 0)
            ::close(inotify_);
    }
    PosixFollow(const PosixFollow &) = delete;
    PosixFollow &operator=(const PosixFollow &) = delete;

    bool look(double now, std::vector<LiveEvent> &out) override {
        if (now >= placesAt_) {
            openPlaces();
            placesAt_ = now + limits_.livenessSeconds;
        }
        drain(now);
        const bool due = listingWanted_ || !following() || now >= safetyNetAt_;
        if (due && now >= listingAllowedAt_)
            list(now);
        readKnown(now);
        give(out);
        return readable_ && !overLimit_;
    }

    FollowCounts counts() const override { return counts_; }

  private:
    static constexpr size_t kBufferBytes = 16384; // room for many events, and one at least
    // Notifications further behind than this many looks' reading are
    // dropped unread (they would be read only to be overtaken by a
    // listing): the queue goes with its instance, and a new one starts.
    static constexpr size_t kLooksBehind = 4;
    static_assert(kBufferBytes >= sizeof(inotify_event) + NAME_MAX + 1, "one event fits");
    static constexpr uint32_t kPlaceMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                           IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

    struct Place {
        int directory = -1;
        int watch = -1;
    };

    bool following() const {
        if (inotify_ < 0)
            return false;
        for (const Place &p : places_)
            if (p.directory >= 0 && p.watch < 0)
                return false;
        return true;
    }

    // Opens the places not open yet (a runtime directory made at login, the
    // home folder a module made); a place seen anew is listed.
    void openPlaces() {
        for (int i = 0; i < kPlaces; ++i) {
            Place &p = places_[i];
            if (p.directory >= 0)
                continue;
            p.directory = i == kShared    ? ::open(kDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                          : i == kRuntime ? openRuntimePlace(uid_)
                                          : openHomePlace(uid_);
            if (p.directory < 0)
                continue;
            struct stat st {};
            bool again = fstat(p.directory, &st) != 0;
            // The same folder reached twice (the home folder a link to the
            // runtime directory): one place is enough.
            for (int j = 0; j < kPlaces && !again; ++j) {
                struct stat other {};
                again = j != i && places_[j].directory >= 0 &&
                        fstat(places_[j].directory, &other) == 0 && other.st_dev == st.st_dev &&
                        other.st_ino == st.st_ino;
            }
            if (again) {
                ::close(p.directory);
                p.directory = -1;
                continue;
            }
            if (inotify_ >= 0)
                watch(i);
            listingWanted_ = true;
        }
    }

    // A place that went (removed, moved, unmounted): its channels went with
    // it; openPlaces looks for it again.
    void losePlace(int i) {
        Place &p = places_[i];
        if (p.watch >= 0 && inotify_ >= 0)
            inotify_rm_watch(inotify_, p.watch);
        if (p.directory >= 0)
            ::close(p.directory);
        p = Place{};
        for (auto k = known_.begin(); k != known_.end();)
            k = k->first.first == i ? known_.erase(k) : std::next(k);
        orderStale_ = true;
    }

    int placeOf(int watch) const {
        for (int i = 0; i < kPlaces; ++i)
            if (places_[i].watch == watch)
                return i;
        return -1;
    }

    bool prefixed(const char *name) const { return std::strncmp(name, stem_, stemLength_) == 0; }

    // Lets go of an instance whose queue is too far behind (the queue goes
    // with it, unread). Until the next listing nothing is watched: under a
    // flood a new queue would only fill again, to be dropped again, at a
    // cost for each notification in it; the listing, as often as its share
    // allows, watches anew before it reads the places.
    void drop() {
        ++counts_.overflows;
        listingWanted_ = true;
        at_ = end_ = 0;
        ::close(inotify_);
        inotify_ = -1;
        for (Place &p : places_)
            p.watch = -1;
    }

    // A new instance and the places watched, when there is none.
    void watchAgain() {
        if (inotify_ >= 0)
            return;
        inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_ >= 0)
            for (int i = 0; i < kPlaces; ++i)
                watch(i);
    }

    void watch(int i) {
        Place &p = places_[i];
        // Through the descriptor: the folder that was checked, not whatever
        // its path names now.
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", p.directory);
        p.watch = p.directory < 0 ? -1 : inotify_add_watch(inotify_, path, kPlaceMask);
        if (p.watch < 0 && p.directory >= 0 && i == kShared)
            p.watch = inotify_add_watch(inotify_, kDirectory, kPlaceMask);
    }

    // Reads notifications up to the bounds of a look.
    void drain(double now) {
        if (inotify_ < 0)
            return;
        int pending = 0;
        if (at_ == end_ && ioctl(inotify_, FIONREAD, &pending) == 0 &&
            static_cast<size_t>(pending) > kLooksBehind * limits_.bytesPerLook) {
            drop();
            return;
        }
        size_t bytes = 0, checks = 0;
        for (;;) {
            if (at_ == end_) {
                if (bytes >= limits_.bytesPerLook)
                    return;
                const ssize_t n = read(inotify_, buffer_.data(), buffer_.size());
                if (n <= 0)
                    return; // all read (EAGAIN), or the next look tries again
                at_ = 0;
                end_ = static_cast<size_t>(n);
                bytes += end_;
            }
            inotify_event event{};
            std::memcpy(&event, buffer_.data() + at_, sizeof event);
            const char *name = buffer_.data() + at_ + sizeof event;
            const bool costly = event.len > 0 && prefixed(name);
            if (costly && checks == limits_.checksPerLook)
                return; // the rest at the next look
            at_ += sizeof event + event.len;
            checks += costly ? 1 : 0;
            take(event, event.len > 0 ? name : "", now);
        }
    }

    void take(const inotify_event &event, const char *name, double now) {
        ++counts_.notifications;
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            ++counts_.overflows;
            listingWanted_ = true;
            return;
        }
        const int place = placeOf(event.wd);
        if (place < 0)
            return;
        if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
            losePlace(place);
            return;
        }
        if (!prefixed(name))
            return;
        ++counts_.checks;
        const bool came = (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
        const char *rest = name + stemLength_;
        if (isReportName(rest)) {
            const auto k = known_.find(Key(place, std::string(name, std::strlen(name) - 2)));
            if (k != known_.end())
                attachReport(k->second);
            return;
        }
        if (came) {
            consider(place, name, now);
            return;
        }
        // Gone, unless the name holds the channel we know again (a
        // notification older than a listing that saw it anew).
        const auto k = known_.find(Key(place, name));
        struct stat st {};
        if (k != known_.end() &&
            !(fstatat(places_[place].directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              st.st_ino == k->second.channel.inode())) {
            known_.erase(k);
            orderStale_ = true;
        }
    }

    // Whether `name` in `place` is a live channel of ours: known from now on
    // if it is, forgotten if it is not.
    void consider(int place, const char *name, double now) {
        const int directory = places_[place].directory;
        const Key key(place, name);
        auto k = known_.find(key);
        struct stat st {};
        // Another user's file is looked at, never opened.
        const bool candidate = fstatat(directory, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                               isOurs(st, uid_) &&
                               st.st_size == static_cast<off_t>(sizeof(SharedBlock));
        if (candidate && k != known_.end() && k->second.channel.inode() == st.st_ino)
            return;
        View<SharedBlock> channel;
        const bool live = candidate && channel.open(directory, name, uid_, holdsChannel) &&
                          heldByAnyone(channel.fd());
        if (!live) {
            if (k != known_.end()) {
                known_.erase(k);
                orderStale_ = true;
            }
            return;
        }
        if (k == known_.end()) {
            if (known_.size() >= kListLimit) {
                overLimit_ = true;
                return;
            }
            k = known_.emplace(key, Known{}).first;
        }
        Known &known = k->second;
        known = Known{};
        known.place = place;
        known.file = name;
        known.name = unescapedName(name + stemLength_);
        known.channel = std::move(channel);
        known.probeAt = now + limits_.livenessSeconds;
        known.seen = listing_;
        attachReport(known);
        orderStale_ = true;
    }

    void attachReport(Known &known) {
        const std::string name = known.file + kReportSuffix;
        if (!known.report.open(places_[known.place].directory, name.c_str(), uid_, holdsReport))
            known.report.release();
        known.held.clear();
        known.scanAt = known.verifyAt = 0;
    }

    // Every place read afresh: what the notifications could not tell.
    void list(double now) {
        const auto start = std::chrono::steady_clock::now();
        ++counts_.listings;
        ++listing_;
        listingWanted_ = false;
        overLimit_ = false;
        readable_ = false;
        // Before reading: what changes meanwhile is told after.
        watchAgain();
        std::map<Key, ino_t> reports;
        for (int i = 0; i < kPlaces; ++i) {
            if (places_[i].directory < 0)
                continue;
            // A description of its own: reading moves its offset.
            const int directory =
                openat(places_[i].directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            DIR *listing = directory >= 0 ? fdopendir(directory) : nullptr;
            if (listing == nullptr) {
                if (directory >= 0)
                    ::close(directory);
                continue;
            }
            readable_ = true;
            while (const dirent *entry = readdir(listing)) {
                const char *name = entry->d_name;
                if (!prefixed(name))
                    continue;
                ++counts_.checks;
                if (isReportName(name + stemLength_)) {
                    reports[Key(i, std::string(name, std::strlen(name) - 2))] = entry->d_ino;
                    continue;
                }
                const auto k = known_.find(Key(i, name));
                if (k != known_.end() && k->second.channel.inode() == entry->d_ino)
                    k->second.seen = listing_;
                else
                    consider(i, name, now);
            }
            closedir(listing);
        }
        for (auto k = known_.begin(); k != known_.end();) {
            if (k->second.seen != listing_) {
                k = known_.erase(k);
                orderStale_ = true;
                continue;
            }
            const auto r = reports.find(k->first);
            if (r == reports.end())
                k->second.report.release();
            else if (k->second.report.inode() != r->second)
                attachReport(k->second);
            ++k;
        }
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        listingAllowedAt_ = now + took / limits_.listingShare;
        safetyNetAt_ = now + limits_.safetyNetSeconds;
    }

    // Each known channel's state and report, and now and then whether anyone
    // still holds it.
    void readKnown(double now) {
        for (auto k = known_.begin(); k != known_.end();) {
            Known &known = k->second;
            if (now >= known.probeAt) {
                known.probeAt = now + limits_.livenessSeconds;
                if (!heldByAnyone(known.channel.fd())) {
                    k = known_.erase(k);
                    orderStale_ = true;
                    continue;
                }
            }
            const ReportBlock *report = known.report.block();
            if (report != nullptr && now >= known.scanAt) {
                known.scanAt = now + limits_.holdersSeconds;
                scan_.clear();
                for (uint32_t i = 0; i < kSlots; ++i) {
                    const uint32_t word = report->slots[i].load(std::memory_order_relaxed);
                    if ((word & kHeld) != 0)
                        scan_.emplace_back(i, word);
                }
                if (scan_ != known.held || now >= known.verifyAt) {
                    known.verifyAt = now + limits_.livenessSeconds;
                    known.held = scan_;
                    known.holders = known.pulsed = known.continuous = 0;
                    for (const auto &slot : scan_) {
                        if (!slotLocked(known.report.fd(), slot.first))
                            continue;
                        ++known.holders;
                        const auto mode = static_cast<HolderMode>(slot.second & 0xFF);
                        known.pulsed += mode == HolderMode::pulsed ? 1 : 0;
                        known.continuous += mode == HolderMode::continuous ? 1 : 0;
                    }
                }
            }
            ++k;
        }
    }

    // The known channels by name, each name once: the first place searched
    // is the one openers find.
    void give(std::vector<LiveEvent> &out) {
        if (orderStale_) {
            order_.clear();
            for (const auto &k : known_)
                order_.push_back(&k.second);
            std::sort(order_.begin(), order_.end(), [](const Known *a, const Known *b) {
                return a->name != b->name ? a->name < b->name : a->place < b->place;
            });
            orderStale_ = false;
        }
        size_t n = 0;
        for (const Known *k : order_) {
            if (n > 0 && out[n - 1].name == k->name)
                continue;
            if (n == out.size())
                out.emplace_back();
            LiveEvent &e = out[n++];
            e.name = k->name;
            e.set = k->channel.block()->state.load(std::memory_order_acquire) != 0;
            e.report = Report{};
            if (const ReportBlock *report = k->report.block()) {
                e.report.known = true;
                e.report.takes = report->takes.load(std::memory_order_acquire);
                e.report.calls = report->calls.load(std::memory_order_relaxed);
                e.report.holders = k->holders;
                e.report.pulsed = k->pulsed;
                e.report.continuous = k->continuous;
            }
        }
        out.resize(n);
    }

    const FollowLimits limits_;
    const uid_t uid_ = geteuid();
    char stem_[kFileNameCapacity] = {};
    size_t stemLength_ = 0;
    int inotify_ = -1;
    Place places_[kPlaces];
    std::vector<char> buffer_;
    size_t at_ = 0, end_ = 0; // notifications read and not yet taken
    std::map<Key, Known> known_;
    std::vector<const Known *> order_;
    std::vector<std::pair<uint32_t, uint32_t>> scan_;
    bool orderStale_ = true, listingWanted_ = true, overLimit_ = false, readable_ = false;
    uint64_t listing_ = 0;
    double placesAt_ = -1e300, listingAllowedAt_ = -1e300, safetyNetAt_ = -1e300;
    FollowCounts counts_;
};

} // namespace

std::unique_ptr<LiveFollow> followLive(const FollowLimits &limits) {
    return std::make_unique<PosixFollow>(limits);
}

} // namespace wl::channel
