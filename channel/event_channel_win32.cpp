// The channel over kernel32 events, and the report beside each event in a
// named section of shared memory.
//
// The event stays exactly the named manual-reset event that every version and
// every other program uses. The report is a section of its own in the same
// namespace, named with a prefix of the same length that no event's name has
// ("WL_FARCUE_RP_" for "WL_FARCUE_IN_"), so each event has one. A section
// that is not ours under that name (an object of another kind, one too small,
// or one whose header names another layout) is never written: the handle
// then works on the event alone, and tools read the report as unknown.
//
// Holders: a slot each, claimed by an atomic exchange of its process id and
// stamped with the process's start time. A slot counts while that process
// runs, so a killed host's slots stop counting by themselves, and a later
// joiner takes them over.
//
// For a watcher that follows the events (live_follow_win32.cpp) without
// holding them, every set and reset through a handle with the report
// advances its `changes` word, and a module's handle that makes an event or
// a report, or a close that ends an event, advances the roster's word.
#include "channel/event_channel_win32.h"
#include "channel/event_channel.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

namespace wl::channel {

namespace win32 {

std::string reportNameOf(const char *objectName) {
    constexpr size_t prefixLength = sizeof kNamePrefix - 1;
    if (objectName == nullptr || std::strncmp(objectName, kNamePrefix, prefixLength) != 0)
        return {};
    return kReportPrefix + std::string(objectName + prefixLength);
}

namespace {

// Whether a mapped view holds a report of this layout. A section just made
// is all zeros until its maker writes the header; zeros are a valid empty
// report, so a joiner that finds them writes the header as well.
bool acceptHeader(ReportBlock &report, bool initialize) {
    // The version before the magic, as a maker writes them: a header whose
    // magic stands is never written again.
    if (initialize && report.magic.load(std::memory_order_acquire) == 0) {
        uint32_t expected = 0;
        report.version.compare_exchange_strong(expected, kReportVersion);
        expected = 0;
        report.magic.compare_exchange_strong(expected, kReportMagic);
    }
    return report.magic.load(std::memory_order_acquire) == kReportMagic &&
           report.version.load(std::memory_order_relaxed) == kReportVersion;
}

bool sameStart(const Slot &slot, HANDLE process) {
    const uint32_t low = slot.startLow.load(std::memory_order_acquire);
    const uint32_t high = slot.startHigh.load(std::memory_order_acquire);
    FILETIME start{}, end{}, kernel{}, user{};
    if ((low | high) == 0 || !GetProcessTimes(process, &start, &end, &kernel, &user))
        return true; // being stamped, or not ours to ask: the id alone decides
    return start.dwLowDateTime == low && start.dwHighDateTime == high;
}

} // namespace

ReportBlock *mapReport(HANDLE section, bool writable, bool initialize) {
    void *view = MapViewOfFile(section, writable ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0,
                               sizeof(ReportBlock));
    auto *report = static_cast<ReportBlock *>(view);
    if (report != nullptr && acceptHeader(*report, writable && initialize))
        return report;
    if (report != nullptr)
        UnmapViewOfFile(report);
    CloseHandle(section);
    return nullptr;
}

bool holderRuns(const Slot &slot, uint32_t id) {
    if (id == 0)
        return false;
    if (id == GetCurrentProcessId())
        return true;
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr)
        return GetLastError() == ERROR_ACCESS_DENIED; // it runs, but is not ours to open
    const bool runs = WaitForSingleObject(process, 0) == WAIT_TIMEOUT && sameStart(slot, process);
    CloseHandle(process);
    return runs;
}

RosterBlock *holdRoster(HANDLE &section) {
    section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                 static_cast<DWORD>(sizeof(RosterBlock)), kRosterName);
    auto *roster = section == nullptr ? nullptr
                                      : static_cast<RosterBlock *>(MapViewOfFile(
                                            section, FILE_MAP_WRITE, 0, 0, sizeof(RosterBlock)));
    if (roster != nullptr) {
        // As a report's header: the version first, never over a magic.
        uint32_t expected = 0;
        if (roster->magic.load(std::memory_order_acquire) == 0) {
            roster->version.compare_exchange_strong(expected, kRosterVersion);
            expected = 0;
            roster->magic.compare_exchange_strong(expected, kRosterMagic);
        }
        if (roster->magic.load(std::memory_order_acquire) == kRosterMagic &&
            roster->version.load(std::memory_order_relaxed) == kRosterVersion)
            return roster;
        UnmapViewOfFile(roster);
    }
    if (section != nullptr)
        CloseHandle(section);
    section = nullptr;
    return nullptr;
}

} // namespace win32

using namespace win32;

namespace {

// Set and reset (EVENT_MODIFY_STATE) and a zero wait to read the state
// (SYNCHRONIZE); never the right to change who may use the event.
constexpr DWORD kToolRights = EVENT_MODIFY_STATE | SYNCHRONIZE;
constexpr DWORD kModifyOnly = EVENT_MODIFY_STATE;

} // namespace

struct Channel {
    HANDLE event;
    HANDLE section;      // null while there is no report
    ReportBlock *report; // its view
    bool writable;       // the view, which counts sets and resets in `changes`
    int slot;            // the holder's slot, -1 until hold()
    bool creating;       // a module's handle, which makes the report when it is missing
    std::string eventName;
    std::string reportName;
    std::atomic<uint32_t> ownCounts[2]; // counted into when there is no report
};

namespace {

// Advances the roster's word, when a watcher holds the roster.
void noteRosterChange() {
    HANDLE section = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, kRosterName);
    if (section == nullptr)
        return;
    auto *roster = static_cast<RosterBlock *>(
        MapViewOfFile(section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(RosterBlock)));
    if (roster != nullptr && roster->magic.load(std::memory_order_acquire) == kRosterMagic &&
        roster->version.load(std::memory_order_relaxed) == kRosterVersion)
        roster->changes.fetch_add(1, std::memory_order_relaxed);
    if (roster != nullptr)
        UnmapViewOfFile(roster);
    CloseHandle(section);
}

// True when it made the report.
bool attachReport(Channel &channel) {
    if (channel.reportName.empty())
        return false;
    HANDLE section = nullptr;
    bool made = false;
    channel.writable = true;
    if (channel.creating) {
        section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(kReportSize), channel.reportName.c_str());
        made = section != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
    } else {
        // Writable to count its sets; a section that grants reading only is
        // still read.
        section =
            OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, channel.reportName.c_str());
        if (section == nullptr) {
            channel.writable = false;
            section = OpenFileMappingA(FILE_MAP_READ, FALSE, channel.reportName.c_str());
        }
    }
    if (section == nullptr)
        return false;
    channel.report = mapReport(section, channel.writable, channel.creating);
    if (channel.report != nullptr)
        channel.section = section;
    return made && channel.report != nullptr;
}

void countHolders(const ReportBlock &report, Report &out) {
    for (const Slot &slot : report.slots) {
        const uint32_t word = slot.word.load(std::memory_order_acquire);
        if ((word & kHeld) == 0 || !holderRuns(slot, slot.process.load(std::memory_order_relaxed)))
            continue;
        ++out.holders;
        const auto mode = static_cast<HolderMode>(word & 0xFF);
        out.pulsed += mode == HolderMode::pulsed ? 1 : 0;
        out.continuous += mode == HolderMode::continuous ? 1 : 0;
    }
}

void readFrom(const ReportBlock &report, Report &out) {
    out.known = true;
    out.takes = report.takes.load(std::memory_order_acquire);
    out.calls = report.calls.load(std::memory_order_relaxed);
    countHolders(report, out);
}

// `made`: the event was made by this call.
ChannelHandle wrap(HANDLE event, const char *objectName, bool creating, bool made) {
    if (event == nullptr)
        return nullptr;
    Channel *channel = new (std::nothrow) Channel{};
    if (channel == nullptr) {
        CloseHandle(event);
        return nullptr;
    }
    channel->event = event;
    channel->slot = -1;
    channel->creating = creating;
    channel->eventName = objectName;
    channel->reportName = reportNameOf(objectName);
    made |= attachReport(*channel);
    if (made)
        noteRosterChange();
    return channel;
}

// Whether a slot other than `own` is claimed: somebody else may still hold
// the event.
bool othersHold(const ReportBlock &report, int own) {
    for (size_t i = 0; i < kSlots; ++i)
        if (static_cast<int>(i) != own && report.slots[i].process.load() != 0)
            return true;
    return false;
}

} // namespace

ChannelHandle createOrJoin(const char *objectName) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, objectName);
    const bool made = event != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
    return wrap(event, objectName, true, made);
}

// An event whose owner grants setting but not waiting still opens, as it did
// before tools read the state: its test then reads not set.
ChannelHandle openExisting(const char *objectName) {
    HANDLE event = OpenEventA(kToolRights, FALSE, objectName);
    if (event == nullptr && GetLastError() == ERROR_ACCESS_DENIED)
        event = OpenEventA(kModifyOnly, FALSE, objectName);
    return wrap(event, objectName, false, false);
}

namespace {

void countChange(ChannelHandle handle) {
    if (handle->report != nullptr && handle->writable)
        handle->report->changes.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

bool set(ChannelHandle handle) {
    if (handle == nullptr || SetEvent(handle->event) == 0)
        return false;
    countChange(handle);
    return true;
}

bool reset(ChannelHandle handle) {
    if (handle == nullptr || ResetEvent(handle->event) == 0)
        return false;
    countChange(handle);
    return true;
}

bool test(ChannelHandle handle) {
    return handle != nullptr && WaitForSingleObject(handle->event, 0) == WAIT_OBJECT_0;
}

bool readReport(ChannelHandle handle, Report &out) {
    out = Report{};
    if (handle == nullptr)
        return false;
    if (handle->report == nullptr)
        attachReport(*handle);
    if (handle->report == nullptr)
        return false;
    readFrom(*handle->report, out);
    return true;
}

bool hold(ChannelHandle handle, HolderMode mode) {
    if (handle == nullptr || handle->report == nullptr || !handle->creating)
        return false;
    const uint32_t word = kHeld | static_cast<uint32_t>(mode);
    if (handle->slot >= 0) {
        handle->report->slots[handle->slot].word.store(word, std::memory_order_release);
        return true;
    }
    const uint32_t me = GetCurrentProcessId();
    FILETIME start{}, end{}, kernel{}, user{};
    GetProcessTimes(GetCurrentProcess(), &start, &end, &kernel, &user);
    for (size_t i = 0; i < kSlots; ++i) {
        Slot &slot = handle->report->slots[i];
        uint32_t id = slot.process.load(std::memory_order_acquire);
        // A free slot, or one whose process has ended without leaving it.
        if (id != 0 && (id == me || holderRuns(slot, id)))
            continue;
        if (!slot.process.compare_exchange_strong(id, me))
            continue;
        slot.startLow.store(0, std::memory_order_relaxed);
        slot.startHigh.store(0, std::memory_order_relaxed);
        slot.startLow.store(start.dwLowDateTime, std::memory_order_release);
        slot.startHigh.store(start.dwHighDateTime, std::memory_order_release);
        slot.word.store(word, std::memory_order_release);
        handle->slot = static_cast<int>(i);
        return true;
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
    // Somebody else claims a slot: the event stays, and the roster with it.
    bool mayEnd = true;
    if (handle->report != nullptr) {
        if (handle->slot >= 0) {
            Slot &slot = handle->report->slots[handle->slot];
            slot.word.store(0, std::memory_order_release);
            slot.process.store(0, std::memory_order_release);
        }
        mayEnd = !othersHold(*handle->report, handle->slot);
        UnmapViewOfFile(handle->report);
        CloseHandle(handle->section);
    }
    CloseHandle(handle->event);
    if (mayEnd) {
        HANDLE still = OpenEventA(SYNCHRONIZE, FALSE, handle->eventName.c_str());
        if (still != nullptr)
            CloseHandle(still);
        else if (GetLastError() == ERROR_FILE_NOT_FOUND)
            noteRosterChange();
    }
    delete handle;
}

void removeDeadChannels(const char *) {}

namespace {

// The object directory calls of ntdll, found at run time: they are not in the
// import libraries, but every Windows (and wine) has had them.
struct CountedText { // UNICODE_STRING
    USHORT length;   // in bytes
    USHORT capacity;
    PWSTR text;
};
struct ObjectAttributes { // OBJECT_ATTRIBUTES
    ULONG size;
    HANDLE root;
    CountedText *name;
    ULONG attributes;
    void *securityDescriptor;
    void *securityQuality;
};
struct DirectoryEntry { // OBJECT_DIRECTORY_INFORMATION
    CountedText name;
    CountedText kind;
};
using OpenDirectory = LONG(NTAPI *)(HANDLE *, ACCESS_MASK, ObjectAttributes *);
using QueryDirectory = LONG(NTAPI *)(HANDLE, void *, ULONG, BOOLEAN, BOOLEAN, ULONG *, ULONG *);
constexpr ACCESS_MASK kDirectoryQuery = 0x0001;
constexpr ULONG kCaseInsensitive = 0x40;                       // OBJ_CASE_INSENSITIVE
constexpr LONG kNoMoreEntries = static_cast<LONG>(0x8000001A); // STATUS_NO_MORE_ENTRIES

// The directory that a plain name given to CreateEventA lands in: the
// caller's session's named objects.
HANDLE openNamedObjects(OpenDirectory open) {
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    wchar_t path[64];
    if (session != 0)
        std::swprintf(path, 64, L"\\Sessions\\%lu\\BaseNamedObjects", session);
    else
        std::swprintf(path, 64, L"\\BaseNamedObjects");
    CountedText name{static_cast<USHORT>(std::wcslen(path) * sizeof(wchar_t)),
                     static_cast<USHORT>(sizeof path), path};
    ObjectAttributes attributes{sizeof(ObjectAttributes), nullptr, &name,
                                kCaseInsensitive,         nullptr, nullptr};
    HANDLE directory = nullptr;
    return open(&directory, kDirectoryQuery, &attributes) >= 0 ? directory : nullptr;
}

bool equals(const CountedText &text, const wchar_t *word) {
    const size_t n = std::wcslen(word);
    return text.length == n * sizeof(wchar_t) && std::wmemcmp(text.text, word, n) == 0;
}

} // namespace

namespace win32 {

std::string narrow(const wchar_t *text, int length) {
    const UINT page = GetACP();
    BOOL lossy = FALSE;
    BOOL *lossyOut = page == CP_UTF8 ? nullptr : &lossy;
    const DWORD flags = page == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    int size = WideCharToMultiByte(page, flags, text, length, nullptr, 0, nullptr, lossyOut);
    UINT used = page;
    if (size <= 0 || lossy) {
        used = CP_UTF8;
        size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    }
    std::string bytes(size > 0 ? static_cast<size_t>(size) : 0, '\0');
    if (size > 0)
        WideCharToMultiByte(used, used == CP_UTF8 ? 0 : flags, text, length, bytes.data(), size,
                            nullptr, nullptr);
    return bytes;
}

bool forEachEvent(const std::function<bool(const wchar_t *, size_t)> &visit) {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto open = ntdll == nullptr ? nullptr
                                       : reinterpret_cast<OpenDirectory>(reinterpret_cast<void *>(
                                             GetProcAddress(ntdll, "NtOpenDirectoryObject")));
    const auto query = ntdll == nullptr ? nullptr
                                        : reinterpret_cast<QueryDirectory>(reinterpret_cast<void *>(
                                              GetProcAddress(ntdll, "NtQueryDirectoryObject")));
    if (open == nullptr || query == nullptr)
        return false;
    const HANDLE directory = openNamedObjects(open);
    if (directory == nullptr)
        return false;
    constexpr size_t prefixLength = sizeof kNamePrefix - 1;
    wchar_t prefix[prefixLength + 1];
    for (size_t i = 0; i <= prefixLength; ++i)
        prefix[i] = static_cast<unsigned char>(kNamePrefix[i]);
    // One entry a call: every version answers that. Room for the longest
    // name an object may have, so that no entry stops the walk.
    std::vector<ULONG_PTR> buffer((2 * 65536 + 256) / sizeof(ULONG_PTR));
    const ULONG room = static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR));
    ULONG context = 0;
    bool complete = true;
    for (BOOLEAN restart = TRUE;; restart = FALSE) {
        ULONG length = 0;
        const LONG status = query(directory, buffer.data(), room, TRUE, restart, &context, &length);
        if (status < 0) {
            complete = status == kNoMoreEntries;
            break;
        }
        const auto &entry = *reinterpret_cast<const DirectoryEntry *>(buffer.data());
        const size_t chars = entry.name.length / sizeof(wchar_t);
        if (!equals(entry.kind, L"Event") || chars < prefixLength ||
            std::wmemcmp(entry.name.text, prefix, prefixLength) != 0)
            continue;
        if (!visit(entry.name.text, chars))
            break;
    }
    CloseHandle(directory);
    return complete;
}

} // namespace win32

bool listLive(std::vector<LiveEvent> &out) {
    out.clear();
    constexpr size_t prefixLength = sizeof kNamePrefix - 1;
    bool cut = false;
    const bool complete = forEachEvent([&](const wchar_t *text, size_t chars) {
        if (out.size() == kListLimit) {
            cut = true;
            return false;
        }
        // Synchronize access only: a zero-time wait reads a manual-reset
        // event without changing it.
        std::wstring name(text, chars);
        const HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
        if (event == nullptr)
            return true; // gone since, or not ours to read
        const bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        CloseHandle(event);
        out.push_back(
            {narrow(name.c_str() + prefixLength, static_cast<int>(chars - prefixLength)), set, {}});
        std::wstring reportName = name;
        for (size_t i = 0; i < prefixLength; ++i)
            reportName[i] = static_cast<unsigned char>(kReportPrefix[i]);
        const HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, reportName.c_str());
        if (section == nullptr)
            return true;
        if (const ReportBlock *report = mapReport(section, false, false)) {
            readFrom(*report, out.back().report);
            UnmapViewOfFile(report);
            CloseHandle(section);
        }
        return true;
    });
    std::sort(out.begin(), out.end(),
              [](const LiveEvent &a, const LiveEvent &b) { return a.name < b.name; });
    return complete && !cut;
}

std::string whyNoneLive(const std::string &userName) {
    if (userName.find('\\') != std::string::npos)
        return "Windows refuses a backslash in an event name";
    return "Windows refused the name: an object of another kind (a mutex, a file mapping) may "
           "hold it, or the session may not make named objects";
}

} // namespace wl::channel
