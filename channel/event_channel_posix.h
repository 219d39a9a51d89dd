// Where the POSIX channel keeps its objects, how it names them and what its
// files hold. Included by the POSIX implementation, the watch that follows
// the channels (live_follow_posix.cpp), their tests
// (event_channel_test_posix.cpp) and the fuzz target of the file-name
// mapping (tests/fuzz/fuzz_channel_name.cpp), never by portable code.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace wl::channel::posix {

// The shared place: the POSIX shared-memory directory, the same for every
// process of the machine whatever its environment.
inline constexpr char kDirectory[] = "/dev/shm";
// The private places, used when another user's object holds the name in the
// shared place: the user's runtime directory <kRuntimeRoot>/<uid>, and this
// folder in the home directory that the password database names.
inline constexpr char kRuntimeRoot[] = "/run/user";
inline constexpr char kHomeFolder[] = ".farcue";
// The lock around creating a channel: in the shared place, this stem and the
// uid (no channel's file name starts so); in the private place, when the
// shared one is another user's, kLockName.
inline constexpr char kSharedLockStem[] = "farcue.lock.";
inline constexpr char kLockName[] = "farcue.lock";
// A file name of the directory: at most 255 bytes and the NUL.
inline constexpr size_t kFileNameCapacity = 256;

// The file name of `objectName` for user `uid`, the same in every place. The
// mapping is one-to-one: '/' and the escape character '%' are escaped, every
// other byte stands for itself. False when the result would not fit a file
// name (only possible for names that makeChannelName does not produce).
bool fileName(const char *objectName, unsigned uid, char (&out)[kFileNameCapacity]);
// What every file name of the user's channels starts with (the stem that
// fileName writes for a name with kNamePrefix): "farcue.<uid>.". False when
// it does not fit.
bool channelStem(unsigned uid, char (&out)[kFileNameCapacity]);

// The channel's file, the same for 32-bit and 64-bit processes: four 32-bit
// words, the state word naturally aligned.
struct SharedBlock {
    uint32_t magic;
    uint32_t version;
    std::atomic<uint32_t> state; // 0 not set, 1 set
    uint32_t reserved;
};
static_assert(sizeof(SharedBlock) == 16, "one layout for every word size");
static_assert(offsetof(SharedBlock, state) == 8, "one layout for every word size");
static_assert(std::atomic<uint32_t>::is_always_lock_free,
              "the state word is shared between processes");

inline constexpr uint32_t kMagic = 0x574C4556; // "WLEV"
inline constexpr uint32_t kVersion = 1;

// The report beside a channel (see event_channel.h) is a file of its own, so
// that the channel's file stays the 16 bytes that every version joins. One
// page: a header, the two counters, and a word per holder's slot. A holder
// owns its slot by a write lock of its open file description on the slot's
// first byte, which the kernel drops with the holder however it ends; a word
// in a slot that nobody locks is a dead holder's and counts for nothing.
inline constexpr uint32_t kReportMagic = 0x574C5250; // "WLRP"
inline constexpr uint32_t kReportVersion = 1;
inline constexpr size_t kReportHeaderWords = 16;
inline constexpr size_t kReportSize = 4096;
inline constexpr size_t kSlots = kReportSize / sizeof(uint32_t) - kReportHeaderWords;
// A slot's word: kHeld with the holder's mode, 0 when free.
inline constexpr uint32_t kHeld = 0x100;

struct ReportBlock {
    uint32_t magic;
    uint32_t version;
    std::atomic<uint32_t> takes;
    std::atomic<uint32_t> calls;
    uint32_t reserved[kReportHeaderWords - 4];
    std::atomic<uint32_t> slots[kSlots];
};
static_assert(sizeof(ReportBlock) == kReportSize, "one page, for every word size");
static_assert(offsetof(ReportBlock, slots) == kReportHeaderWords * sizeof(uint32_t),
              "one layout for every word size");

// The report's file name is the channel's followed by this escape, which
// fileName never writes: no channel's name ends so, and the mapping of
// channel names stays one-to-one.
inline constexpr char kReportSuffix[] = "%r";

// Anything but a regular file of `uid`'s with no group or other rights is
// another user's or another kind of object: never joined, never removed.
bool isOurs(const struct stat &st, uid_t uid);
// Whether the open file `fd` (described by `st`) holds a channel's header,
// or a report's. Read, never loaded through a mapping (see the .cpp).
bool holdsChannel(int fd, const struct stat &st);
bool holdsReport(int fd, const struct stat &st);
// Whether anyone holds the channel open as `fd` (a file of ours with a
// channel's header): its exclusive lock is only tried, and dropped at once.
// Taken, nobody does (a killed holder's file). An opener that meets that
// instant waits for it and then joins the file as it would a live one.
bool heldByAnyone(int fd);
// Whether another open file description holds slot `i` of the report open
// as `fd`.
bool slotLocked(int fd, size_t i);

// The user's name back from a channel's file name after the stem: the
// escapes of fileName undone. A name that no channel would have (an escape
// that fileName never writes) comes back as it stands, so that it shows.
std::string unescapedName(const char *afterStem);
// Whether a file name after the stem is a report's.
bool isReportName(const char *afterStem);

// The private places, opened for reading as a search checks them (the
// user's own, mode 0700), never made: -1 when there is none to use.
int openRuntimePlace(uid_t uid);
int openHomePlace(uid_t uid);

} // namespace wl::channel::posix
