// farcuesetup.dll's look at running programs: which ones run from a folder
// (they hold their files, so the installer names them instead of replacing
// half of the folder), and the relays it asks to quit, started again
// afterwards as they were. The installer calls, through its System plug-in
// (cdecl, without unloading the library between calls):
//   int farcue_programs_in(const wchar_t *folder, wchar_t *out, int size)
//     the number of programs other than the caller that run from FOLDER;
//     OUT lists them as "farcuerelay.exe (process 1234), ..."
//   void farcue_remember(unsigned pid)
//     notes a relay's program and arguments before it is asked to quit
//   int farcue_restart(const wchar_t *folder)
//     starts each relay noted, from FOLDER's copy of its program (its own
//     folder if FOLDER is empty), in that folder; the number started
//   int farcue_same_folder(const wchar_t *a, const wchar_t *b)
//     1 if A and B name one folder (letter case, a trailing backslash)
#include <windows.h>

#include <tlhelp32.h>
#include <winternl.h>

#include <string>
#include <vector>

#include "installer/helper_exports_win32.h"
#include "installer/path_list.h"

namespace {

struct Noted {
    DWORD pid;
    std::wstring image, arguments;
};
std::vector<Noted> g_noted;

struct Handle {
    HANDLE h = nullptr;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
};

std::wstring imageOf(DWORD pid) {
    Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (process.h == nullptr)
        return {};
    wchar_t path[MAX_PATH * 4];
    DWORD size = MAX_PATH * 4;
    if (!QueryFullProcessImageNameW(process.h, 0, path, &size))
        return {};
    return std::wstring(path, size);
}

std::wstring folderOf(const std::wstring &path) {
    const auto slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

// The command line as the process holds it: from the system where it says
// (Windows 8.1 on), else read from the process's own parameters block.
bool commandLineOf(DWORD pid, std::wstring &line) {
    using Query = LONG(WINAPI *)(HANDLE, int, PVOID, ULONG, PULONG);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto query = ntdll == nullptr ? nullptr
                                  : reinterpret_cast<Query>(reinterpret_cast<void (*)()>(
                                        GetProcAddress(ntdll, "NtQueryInformationProcess")));
    if (query == nullptr)
        return false;
    Handle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid));
    if (process.h == nullptr)
        return false;
    const int kCommandLineInformation = 60;
    std::wstring buffer(16384, L'\0');
    ULONG got = 0;
    if (query(process.h, kCommandLineInformation, &buffer[0],
              static_cast<ULONG>(buffer.size() * sizeof(wchar_t)), &got) >= 0) {
        const auto *text = reinterpret_cast<const UNICODE_STRING *>(buffer.data());
        line.assign(text->Buffer, text->Length / sizeof(wchar_t));
        return true;
    }
    PROCESS_BASIC_INFORMATION basic{};
    if (query(process.h, 0, &basic, sizeof basic, nullptr) < 0 || basic.PebBaseAddress == nullptr)
        return false;
    PEB peb{};
    RTL_USER_PROCESS_PARAMETERS parameters{};
    SIZE_T read = 0;
    if (!ReadProcessMemory(process.h, basic.PebBaseAddress, &peb, sizeof peb, &read) ||
        !ReadProcessMemory(process.h, peb.ProcessParameters, &parameters, sizeof parameters, &read))
        return false;
    const USHORT length = parameters.CommandLine.Length;
    line.assign(length / sizeof(wchar_t), L'\0');
    return length == 0 ||
           ReadProcessMemory(process.h, parameters.CommandLine.Buffer, &line[0], length, &read);
}

// What follows the program's name, by the rule the C runtime reads argv[0]:
// up to the closing quote if it begins with one, else up to a blank.
std::wstring argumentsOf(const std::wstring &line) {
    std::wstring::size_type i = 0;
    if (!line.empty() && line[0] == L'"') {
        i = line.find(L'"', 1);
        i = i == std::wstring::npos ? line.size() : i + 1;
    } else {
        while (i < line.size() && line[i] != L' ' && line[i] != L'\t')
            ++i;
    }
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t'))
        ++i;
    return line.substr(i);
}

} // namespace

extern "C" __declspec(dllexport) int farcue_programs_in(const wchar_t *folder, wchar_t *out,
                                                        int size) {
    if (folder == nullptr || out == nullptr || size <= 0)
        return 0;
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.h == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    int count = 0;
    std::wstring list;
    for (BOOL more = Process32FirstW(snapshot.h, &entry); more;
         more = Process32NextW(snapshot.h, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId())
            continue;
        const std::wstring image = imageOf(entry.th32ProcessID);
        if (image.empty() || !wl::installer::sameFolder(folderOf(image), folder))
            continue;
        ++count;
        list += (list.empty() ? L"" : L", ") + image.substr(image.find_last_of(L"\\/") + 1) +
                L" (process " + std::to_wstring(entry.th32ProcessID) + L")";
    }
    lstrcpynW(out, list.c_str(), size);
    return count;
}

extern "C" __declspec(dllexport) void farcue_remember(unsigned pid) {
    for (const Noted &n : g_noted)
        if (n.pid == pid)
            return;
    std::wstring line;
    const std::wstring image = imageOf(pid);
    // Without its arguments it would start as another relay: not at all.
    if (!image.empty() && commandLineOf(pid, line))
        g_noted.push_back({pid, image, argumentsOf(line)});
}

extern "C" __declspec(dllexport) int farcue_restart(const wchar_t *folder) {
    int started = 0;
    for (const Noted &n : g_noted) {
        const std::wstring name = n.image.substr(n.image.find_last_of(L"\\/") + 1);
        const std::wstring from =
            folder != nullptr && *folder != L'\0' ? folder : folderOf(n.image);
        std::wstring line = L"\"" + from + L"\\" + name + L"\" " + n.arguments;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, from.c_str(),
                           &startup, &process)) {
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
            ++started;
        }
    }
    g_noted.clear();
    return started;
}

extern "C" __declspec(dllexport) int farcue_same_folder(const wchar_t *a, const wchar_t *b) {
    return a != nullptr && b != nullptr && wl::installer::sameFolder(a, b) ? 1 : 0;
}
