// farcuesetup.dll's swap of the programs and the module: every file replaced
// or none (installer/file_swap.h). The installer calls, through its System
// plug-in (cdecl):
//   int farcue_swap_in(const wchar_t *folder, const wchar_t *names,
//                      const wchar_t *module, wchar_t *failed, int size)
// NAMES are the file names in FOLDER, separated by '|'; MODULE is one more
// file by its whole path, or empty. Each waits beside its target as
// NAME.new. Returns 0 when all are in place, 1 when one could not be
// replaced and all are as they were (its path in FAILED), 2 when that file
// could not be replaced and another could not be put back either.
#include <windows.h>

#include <string>
#include <vector>

#include "installer/file_swap.h"
#include "installer/helper_exports_win32.h"

namespace {

struct WindowsFiles final : wl::installer::Files {
    bool exists(const std::wstring &path) override {
        return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    }
    bool rename(const std::wstring &from, const std::wstring &to) override {
        // No MOVEFILE_REPLACE_EXISTING: a target still there is a failure.
        return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) != FALSE;
    }
    bool remove(const std::wstring &path) override { return DeleteFileW(path.c_str()) != FALSE; }
};

} // namespace

extern "C" __declspec(dllexport) int farcue_swap_in(const wchar_t *folder, const wchar_t *names,
                                                    const wchar_t *module, wchar_t *failed,
                                                    int size) {
    if (folder == nullptr || names == nullptr || failed == nullptr || size <= 0)
        return 2;
    std::vector<std::wstring> targets;
    const std::wstring list = names;
    std::wstring::size_type start = 0;
    while (start <= list.size()) {
        const auto end = list.find(L'|', start);
        const std::wstring name =
            list.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (!name.empty())
            targets.push_back(std::wstring(folder) + L"\\" + name);
        if (end == std::wstring::npos)
            break;
        start = end + 1;
    }
    if (module != nullptr && *module != L'\0')
        targets.push_back(module);
    WindowsFiles files;
    const wl::installer::SwapResult r = wl::installer::swapIn(files, targets);
    if (r.done)
        return 0;
    lstrcpynW(failed, r.failed.c_str(), size);
    return r.restored ? 1 : 2;
}
