#include <windows.h>

#include "standin/library_loader.h"
#include "subprocess/subprocess.h"

namespace wl::standin {

namespace {

std::string systemMessage(DWORD code) {
    return wl::subprocess::systemErrorText(static_cast<long>(code));
}

} // namespace

void *loadLibrary(const std::string &path, std::string &error) {
    // The file named, not one the DLL search order finds under that name; its
    // own folder is searched for what it imports.
    char full[MAX_PATH * 4];
    DWORD n = GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full) {
        error = systemMessage(GetLastError());
        return nullptr;
    }
    DWORD attributes = GetFileAttributesA(full);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = "a folder, not a library";
        return nullptr;
    }
    HMODULE library = LoadLibraryExA(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr)
        error = systemMessage(GetLastError());
    return reinterpret_cast<void *>(library);
}

void *findSymbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void unloadLibrary(void *library) {
    if (library != nullptr)
        FreeLibrary(static_cast<HMODULE>(library));
}

} // namespace wl::standin
