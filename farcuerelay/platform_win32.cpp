#include "farcuerelay/platform.h"

#include <windows.h>

#include <shlobj.h>

namespace wl::relay::platform {

void initProgram() { SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX); }

bool listenerMayReuseAddress() { return false; }

std::string logFolder(std::string &why) {
    char base[MAX_PATH] = {};
    if (FAILED(
            SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, base))) {
        why = "the local application data folder is unknown";
        return {};
    }
    std::string folder = std::string(base) + "\\Farcue";
    if (!CreateDirectoryA(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        why = "cannot make " + folder;
        return {};
    }
    return folder;
}

std::string tokenFolder(std::string &why) { return logFolder(why); }

std::string privateFileProblem(const std::string &path) {
    // The folder under %LOCALAPPDATA% is the user's own, as is what is made
    // in it; a link (a reparse point) there was planted.
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return path + " cannot be read";
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return path + " is a link";
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return path + " is not a file";
    return {};
}

bool secureRandom(unsigned char *out, size_t size) {
    // RtlGenRandom, exported as SystemFunction036: the system's generator on
    // every Windows the relay runs on.
    HMODULE advapi = LoadLibraryA("advapi32.dll");
    if (advapi == nullptr)
        return false;
    using GenRandom = BOOLEAN(WINAPI *)(PVOID, ULONG);
    auto gen = reinterpret_cast<GenRandom>(
        reinterpret_cast<void (*)()>(GetProcAddress(advapi, "SystemFunction036")));
    const bool ok = gen != nullptr && gen(out, static_cast<ULONG>(size));
    FreeLibrary(advapi);
    return ok;
}

bool writePrivateFile(const std::string &path, const std::string &text, std::string &why) {
    // The folder under %LOCALAPPDATA% is the user's own; what is made in it
    // inherits that.
    const std::string temporary = path + ".new";
    DeleteFileA(temporary.c_str());
    HANDLE h = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = "cannot write " + temporary;
        return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size();
    ok = FlushFileBuffers(h) && ok;
    CloseHandle(h);
    if (!ok || !MoveFileExA(temporary.c_str(), path.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        why = "cannot write " + path;
        DeleteFileA(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace wl::relay::platform
