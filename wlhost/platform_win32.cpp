/*
 * Carries out the platform calls on Windows, with console control events in place of signals and
 * path checks through the Win32 file API. The system runs the control handler on a thread of its
 * own. The first event that asks to stop is recorded in stopFlag, ends the child set by
 * setStopTarget and sets stopEvent, on which sleepUntil waits. A later event deletes the files in
 * the unfinished slots and ends the process.
 */
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>

#include "clock/clock.h"
#include "subprocess/subprocess.h"
#include "wlhost/exit_status.h"
#include "wlhost/platform.h"

namespace wl::host::platform {

namespace {

// Holds 2 for Ctrl-C and 15 for any other event that asks; reads use InterlockedCompareExchange
// with equal operands, which acts as an atomic load.
volatile LONG stopFlag = 0; // the signal that asked
HANDLE stopEvent = nullptr;
// For a command running children: the child to end at once.
volatile LONG stopTarget = 0;
volatile LONG endsChildren = 0;

// Ends the child by process id with exit code 1. An id of 0 or less means there is no child, and a
// child that OpenProcess cannot open is passed over.
void endTarget() {
    const LONG id = InterlockedCompareExchange(&stopTarget, 0, 0);
    if (id <= 0)
        return;
    HANDLE child = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
    if (child != nullptr) {
        TerminateProcess(child, 1);
        CloseHandle(child);
    }
}

constexpr int kUnfinishedSlots = 8;
char unfinished[kUnfinishedSlots][MAX_PATH * 4];
volatile LONG unfinishedUsed[kUnfinishedSlots];

// Runs on a thread of its own, so it can end the program while the main
// thread hangs inside a module.
BOOL WINAPI onConsoleControl(DWORD event) {
    const bool asks = event == CTRL_C_EVENT || endsChildren != 0;
    // Only the first asking event wins the exchange from 0. A second event, or any event other
    // than Ctrl-C while children are not being ended, falls through to the immediate end.
    // Returning TRUE stops the system's default handler from ending the process first.
    if (asks && InterlockedCompareExchange(&stopFlag, event == CTRL_C_EVENT ? 2 : 15, 0) == 0) {
        endTarget();
        if (stopEvent != nullptr)
            SetEvent(stopEvent);
        return TRUE;
    }
    for (int i = 0; i < kUnfinishedSlots; ++i)
        if (unfinishedUsed[i] != 0)
            DeleteFileA(unfinished[i]);
    // Whatever the event, the exit status is kExitSignalBase + 2.
    TerminateProcess(GetCurrentProcess(), kExitSignalBase + 2);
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

void installStopHandlerForChildren() {
    InterlockedExchange(&endsChildren, 1);
    installStopHandler();
}

void setStopTarget(long childProcess) {
    InterlockedExchange(&stopTarget, static_cast<LONG>(childProcess));
    if (childProcess > 0 && stopRequested())
        endTarget();
}

int stopSignal() { return static_cast<int>(InterlockedCompareExchange(&stopFlag, 0, 0)); }

int brokenPipeStatus() { return 0; }

void sleepUntil(double monotonicDeadline) {
    const double left = monotonicDeadline - wl::clock::monotonicSeconds();
    if (left <= 0 || stopRequested())
        return;
    // This is one wait, not a loop: it ends at the deadline, truncated to whole milliseconds, or
    // as soon as stopEvent is set.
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
            // The path is copied before the flag is set, so the handler thread never sees a
            // half-written name.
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

std::string outputTarget(const std::string &target, std::string &why) {
    char full[MAX_PATH];
    const DWORD n = GetFullPathNameA(target.c_str(), MAX_PATH, full, nullptr);
    if (n == 0 || n >= MAX_PATH) {
        why = "cannot be written: " +
              (n == 0 ? systemMessage(GetLastError()) : std::string("its path is too long"));
        return std::string();
    }
    const std::string path = full;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        why = "is a folder, not a file";
        return std::string();
    }
    // The file is opened with no access, only to learn its type, so a console or pipe name is
    // refused. A file that does not exist yet is accepted.
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        const DWORD type = GetFileType(h);
        CloseHandle(h);
        if (type != FILE_TYPE_DISK) {
            why = "is a device, not a file";
            return std::string();
        }
    }
    // The temporary name is short: a name its folder cannot hold would fail
    // only when the finished file is put in place.
    const size_t slash = path.find_last_of("\\/");
    // The path is absolute, so a separator is found: in C:\out\a.wav it sits at index 6, which
    // leaves a 5-byte name.
    if (path.size() - slash - 1 > 255) {
        why = "cannot be written: its name is too long for its folder (at most 255 bytes)";
        return std::string();
    }
    return path;
}

std::string makeFileBeside(const std::string &target, std::string &why) {
    char folder[MAX_PATH];
    if (target.empty()) {
        const DWORD n = GetTempPathA(MAX_PATH, folder);
        if (n == 0 || n >= MAX_PATH) {
            why = systemMessage(GetLastError());
            return std::string();
        }
    } else {
        // The folder keeps its trailing separator. GetTempFileNameA picks a free name with the
        // prefix wlh and creates the empty file.
        const std::string beside = target.substr(0, target.find_last_of("\\/") + 1);
        lstrcpynA(folder, beside.c_str(), MAX_PATH);
    }
    char name[MAX_PATH];
    if (GetTempFileNameA(folder, "wlh", 0, name) == 0) {
        why = systemMessage(GetLastError());
        return std::string();
    }
    return name;
}

bool replaceFile(const std::string &from, const std::string &to, std::string &why) {
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
        return true;
    why = systemMessage(GetLastError());
    return false;
}

void removeFile(const std::string &path) { DeleteFileA(path.c_str()); }

void binaryStandardOutput() { _setmode(_fileno(stdout), _O_BINARY); }

long processId() { return static_cast<long>(GetCurrentProcessId()); }

bool outputIsTerminal() {
    DWORD mode = 0;
    // Succeeds only for a console handle, so output redirected to a file or pipe is not a
    // terminal.
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool readMemory(const void *address, void *out, size_t size) {
    SIZE_T done = 0;
    // Unreadable memory comes back as a failed call rather than a fault, and a partial read also
    // counts as failure.
    return ReadProcessMemory(GetCurrentProcess(), address, out, size, &done) && done == size;
}

} // namespace wl::host::platform
