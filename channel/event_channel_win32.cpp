// The channel over kernel32 events.
#include "channel/event_channel.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>

namespace wl::channel {
namespace {
HANDLE native(ChannelHandle handle) { return reinterpret_cast<HANDLE>(handle); }
ChannelHandle wrap(HANDLE handle) { return reinterpret_cast<ChannelHandle>(handle); }
// Set and reset (EVENT_MODIFY_STATE) and a zero wait to read the state
// (SYNCHRONIZE); never the right to change who may use the event.
constexpr DWORD kToolRights = EVENT_MODIFY_STATE | SYNCHRONIZE;
constexpr DWORD kModifyOnly = EVENT_MODIFY_STATE;
} // namespace

ChannelHandle createOrJoin(const char *objectName) {
    return wrap(CreateEventA(nullptr, TRUE, FALSE, objectName));
}

// An event whose owner grants setting but not waiting still opens, as it did
// before tools read the state: its test then reads not set.
ChannelHandle openExisting(const char *objectName) {
    HANDLE event = OpenEventA(kToolRights, FALSE, objectName);
    if (event == nullptr && GetLastError() == ERROR_ACCESS_DENIED)
        event = OpenEventA(kModifyOnly, FALSE, objectName);
    return wrap(event);
}

bool set(ChannelHandle handle) { return handle != nullptr && SetEvent(native(handle)) != 0; }
bool reset(ChannelHandle handle) { return handle != nullptr && ResetEvent(native(handle)) != 0; }

bool test(ChannelHandle handle) {
    return handle != nullptr && WaitForSingleObject(native(handle), 0) == WAIT_OBJECT_0;
}

void close(ChannelHandle handle) {
    if (handle != nullptr)
        CloseHandle(native(handle));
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

// The name's bytes as CreateEventA got them: back through the ANSI code page,
// or UTF-8 for a name that page cannot hold (made by a wide-character caller).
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

} // namespace

bool listLive(std::vector<LiveEvent> &out) {
    out.clear();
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
        if (out.size() == kListLimit) {
            complete = false;
            break;
        }
        // Synchronize access only: a zero-time wait reads a manual-reset
        // event without changing it.
        std::wstring name(entry.name.text, chars);
        const HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
        if (event == nullptr)
            continue; // gone since, or not ours to read
        const bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        CloseHandle(event);
        out.push_back(
            {narrow(name.c_str() + prefixLength, static_cast<int>(chars - prefixLength)), set});
    }
    CloseHandle(directory);
    std::sort(out.begin(), out.end(),
              [](const LiveEvent &a, const LiveEvent &b) { return a.name < b.name; });
    return complete;
}

std::string whyNoneLive(const std::string &userName) {
    if (userName.find('\\') != std::string::npos)
        return "Windows refuses a backslash in an event name";
    return "Windows refused the name: an object of another kind (a mutex, a file mapping) may "
           "hold it, or the session may not make named objects";
}

} // namespace wl::channel
