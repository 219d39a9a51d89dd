// What the Windows channel keeps beside each event and how it finds the
// events: the report section's layout, the roster word, the walk over the
// session's named objects. Included by the Windows implementation and the
// follower of the live events (live_follow_win32.cpp), never by portable
// code.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "channel/event_channel.h"

namespace wl::channel::win32 {

inline constexpr uint32_t kReportMagic = 0x574C5250; // "WLRP"
inline constexpr uint32_t kReportVersion = 1;
inline constexpr size_t kReportSize = 4096;
inline constexpr size_t kReportHeaderWords = 16;
inline constexpr char kReportPrefix[] = "WL_FARCUE_RP_";
static_assert(sizeof kReportPrefix == sizeof kNamePrefix, "report names map one-to-one");
// A slot's word: kHeld with the holder's mode, 0 when free.
inline constexpr uint32_t kHeld = 0x100;

struct Slot {
    std::atomic<uint32_t> word;
    std::atomic<uint32_t> process;             // its id; 0 when free
    std::atomic<uint32_t> startLow, startHigh; // its start time; 0 while being stamped
};
inline constexpr size_t kSlots =
    (kReportSize - kReportHeaderWords * sizeof(uint32_t)) / sizeof(Slot);

struct ReportBlock {
    std::atomic<uint32_t> magic;
    std::atomic<uint32_t> version;
    std::atomic<uint32_t> takes;
    std::atomic<uint32_t> calls;
    // Sets and resets made through a handle that has the report (every
    // version's tools and modules since this word counted; older ones leave
    // it alone): a watcher reads the event's state again when it moved.
    std::atomic<uint32_t> changes;
    uint32_t reserved[kReportHeaderWords - 5];
    Slot slots[kSlots];
};
static_assert(sizeof(ReportBlock) <= kReportSize, "one page");
static_assert(offsetof(ReportBlock, changes) == 16, "one layout for every word size");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "words shared between processes");

// The report's name for an event's, empty for a name without the prefix.
std::string reportNameOf(const char *objectName);
// Maps the section, or closes it and gives null when it is not a report of
// ours. Only a writable mapping (`initialize`, a module's) writes a header
// into a section that has none yet.
ReportBlock *mapReport(HANDLE section, bool writable, bool initialize);
// Whether the process that claimed `slot` as `id` still runs.
bool holderRuns(const Slot &slot, uint32_t id);

// The roster: one word in a section of the session's namespace that every
// module's handle advances when it makes an event or a report, and that a
// handle advances when its close ended the event. A watcher holds the
// section while it follows (nobody else keeps it), so that it lists the
// events again only when the word moved, or now and then for the programs
// that do not advance it (older modules, other programs).
inline constexpr char kRosterName[] = "WL_FARCUE_ROSTER";
inline constexpr uint32_t kRosterMagic = 0x574C524F; // "WLRO"
inline constexpr uint32_t kRosterVersion = 1;
struct RosterBlock {
    std::atomic<uint32_t> magic;
    std::atomic<uint32_t> version;
    std::atomic<uint32_t> changes;
};
// Makes or joins the roster, held by `section`: null (and `section` null)
// when something else holds its name.
RosterBlock *holdRoster(HANDLE &section);

// Calls visit(objectName, length) for each event of the session whose name
// starts with kNamePrefix (length in characters, the name not terminated),
// until it returns false. False when the walk could not be made or ended
// early for another reason than `visit`.
bool forEachEvent(const std::function<bool(const wchar_t *, size_t)> &visit);
// The name's bytes as CreateEventA got them: back through the ANSI code
// page, or UTF-8 for a name that page cannot hold (made by a wide-character
// caller).
std::string narrow(const wchar_t *text, int length);

} // namespace wl::channel::win32
