#include <windows.h>

#include <cstring>

#include "subprocess/subprocess.h"
#include "wlhost/platform.h"

namespace wlhost::platform {

namespace {

volatile LONG stopFlag = 0;
HANDLE stopEvent = nullptr;

constexpr int kUnfinishedSlots = 8;
char unfinished[kUnfinishedSlots][MAX_PATH * 4];
volatile LONG unfinishedUsed[kUnfinishedSlots];

// Runs on a thread of its own, so it can end the program while the main
// thread hangs inside a module.
BOOL WINAPI onConsoleControl(DWORD event) {
    if (event == CTRL_C_EVENT && InterlockedExchange(&stopFlag, 1) == 0) {
        if (stopEvent != nullptr)
            SetEvent(stopEvent);
        return TRUE;
    }
    for (int i = 0; i < kUnfinishedSlots; ++i)
        if (unfinishedUsed[i] != 0)
            DeleteFileA(unfinished[i]);
    TerminateProcess(GetCurrentProcess(), 128 + 2);
    return TRUE;
}

std::string systemMessage(DWORD code) {
    return wl::subprocess::systemErrorText(static_cast<long>(code));
}

} // namespace

void initProgram() { SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX); }

void installStopHandler() {
    if (stopEvent == nullptr)
        stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

bool stopRequested() { return InterlockedCompareExchange(&stopFlag, 0, 0) != 0; }

void sleepUntil(double monotonicDeadline) {
    const double left = monotonicDeadline - wl::subprocess::monotonicSeconds();
    if (left <= 0 || stopRequested())
        return;
    const auto ms = static_cast<DWORD>(left * 1000.0);
    if (stopEvent != nullptr)
        WaitForSingleObject(stopEvent, ms);
    else
        Sleep(ms);
}

bool registerUnfinished(const std::string &path) {
    if (path.size() >= sizeof unfinished[0])
        return false;
    for (int i = 0; i < kUnfinishedSlots; ++i) {
        if (unfinishedUsed[i] == 0) {
            std::memcpy(unfinished[i], path.c_str(), path.size() + 1);
            InterlockedExchange(&unfinishedUsed[i], 1);
            return true;
        }
    }
    return false;
}

void unregisterUnfinished(const std::string &path) {
    for (int i = 0; i < kUnfinishedSlots; ++i)
        if (unfinishedUsed[i] != 0 && path == unfinished[i])
            InterlockedExchange(&unfinishedUsed[i], 0);
}

std::string makeFileBeside(const std::string &target, std::string &why) {
    const size_t slash = target.find_last_of("\\/");
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    char name[MAX_PATH];
    if (GetTempFileNameA(folder.c_str(), "wlh", 0, name) == 0) {
        why = systemMessage(GetLastError());
        return std::string();
    }
    return name;
}

std::string notARegularFile(const std::string &path) {
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return "a folder";
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return std::string();
    const DWORD type = GetFileType(h);
    CloseHandle(h);
    return type == FILE_TYPE_DISK ? std::string() : "a device";
}

bool replaceFile(const std::string &from, const std::string &to, std::string &why) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    why = systemMessage(GetLastError());
    return false;
}

void removeFile(const std::string &path) { DeleteFileA(path.c_str()); }

long processId() { return static_cast<long>(GetCurrentProcessId()); }

} // namespace wlhost::platform
