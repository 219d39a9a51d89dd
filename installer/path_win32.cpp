// farcuesetup.dll's editor of the user's PATH. NSIS strings end at 1024
// characters, and a PATH read into one would lose its tail when written back;
// this reads and writes the value whole, keeps its registry type, takes an
// entry such as %LOCALAPPDATA%\Programs\Farcue for the folder it names, and
// tells running programs that the environment changed. The installer calls
// it through its System plug-in (cdecl):
//   int farcue_path_add(const wchar_t *folder)
//   int farcue_path_remove(const wchar_t *folder)
// Both return 1 if they changed PATH, 0 if there was nothing to do, and -1
// if the registry could not be read or written (PATH then stays as it was).
#include <windows.h>

#include <string>

#include "installer/helper_exports_win32.h"
#include "installer/path_list.h"

namespace {

const wchar_t kKey[] = L"Environment";
const wchar_t kValue[] = L"Path";

struct Key {
    HKEY handle = nullptr;
    ~Key() {
        if (handle != nullptr)
            RegCloseKey(handle);
    }
};

// The value's text and type; false if it exists but cannot be read.
bool readPath(HKEY key, std::wstring &text, DWORD &type, bool &exists) {
    DWORD bytes = 0;
    LONG rc = RegQueryValueExW(key, kValue, nullptr, &type, nullptr, &bytes);
    exists = rc == ERROR_SUCCESS;
    if (rc == ERROR_FILE_NOT_FOUND) {
        text.clear();
        type = REG_EXPAND_SZ; // what Windows gives a user's Path
        return true;
    }
    for (int attempt = 0; rc == ERROR_SUCCESS && attempt < 4; ++attempt) {
        if (type != REG_SZ && type != REG_EXPAND_SZ)
            return false;
        std::wstring buffer(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
        rc = RegQueryValueExW(key, kValue, nullptr, &type, reinterpret_cast<BYTE *>(&buffer[0]),
                              &got);
        if (rc == ERROR_MORE_DATA) { // grown in between
            bytes = got;
            rc = ERROR_SUCCESS;
            continue;
        }
        if (rc != ERROR_SUCCESS)
            return false;
        buffer.resize(got / sizeof(wchar_t));
        while (!buffer.empty() && buffer.back() == L'\0')
            buffer.pop_back();
        text = buffer;
        return true;
    }
    return false;
}

bool variable(const std::wstring &name, std::wstring &value) {
    const DWORD size = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
    if (size == 0)
        return false;
    std::wstring buffer(size, L'\0');
    const DWORD n = GetEnvironmentVariableW(name.c_str(), &buffer[0], size);
    if (n == 0 || n >= size)
        return false;
    value = buffer.substr(0, n);
    return true;
}

void announce() {
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0,
                        reinterpret_cast<LPARAM>(L"Environment"), SMTO_ABORTIFHUNG, 5000, &ignored);
}

int edit(const wchar_t *folder, bool add) {
    if (folder == nullptr || *folder == L'\0')
        return -1;
    Key key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                        nullptr, &key.handle, nullptr) != ERROR_SUCCESS)
        return -1;
    std::wstring text;
    DWORD type = REG_EXPAND_SZ;
    bool exists = false;
    if (!readPath(key.handle, text, type, exists))
        return -1;
    const std::wstring changed = add ? wl::installer::pathWith(text, folder, variable)
                                     : wl::installer::pathWithout(text, folder, variable);
    if (changed == text && (exists || !add))
        return 0;
    LONG rc;
    if (changed.empty()) {
        // The folder was the only entry: the value goes, as it was not there
        // before the folder came.
        rc = RegDeleteValueW(key.handle, kValue);
    } else {
        rc = RegSetValueExW(key.handle, kValue, 0, type,
                            reinterpret_cast<const BYTE *>(changed.c_str()),
                            static_cast<DWORD>((changed.size() + 1) * sizeof(wchar_t)));
    }
    if (rc != ERROR_SUCCESS)
        return -1;
    announce();
    return 1;
}

} // namespace

extern "C" __declspec(dllexport) int farcue_path_add(const wchar_t *folder) {
    return edit(folder, true);
}

extern "C" __declspec(dllexport) int farcue_path_remove(const wchar_t *folder) {
    return edit(folder, false);
}
