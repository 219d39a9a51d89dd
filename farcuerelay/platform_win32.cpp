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

} // namespace wl::relay::platform
