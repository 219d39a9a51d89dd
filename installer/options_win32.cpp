// farcuesetup.dll's reading of the setup's own options (installer/
// setup_options.h). The installer calls, through its System plug-in (cdecl):
//   int farcue_option(const wchar_t *parameters, const wchar_t *name,
//                     wchar_t *value, int size)
// 1 with the option's value in VALUE (empty for a switch) when NAME is among
// PARAMETERS, 0 when it is not or its value does not fit.
#include <windows.h>

#include <string>

#include "installer/helper_exports_win32.h"
#include "installer/setup_options.h"

extern "C" __declspec(dllexport) int farcue_option(const wchar_t *parameters, const wchar_t *name,
                                                   wchar_t *value, int size) {
    if (parameters == nullptr || name == nullptr || value == nullptr || size <= 0)
        return 0;
    std::wstring found;
    if (!wl::installer::setupOption(parameters, name, found) ||
        found.size() >= static_cast<size_t>(size))
        return 0;
    lstrcpynW(value, found.c_str(), size);
    return 1;
}
