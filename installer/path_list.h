// The user's PATH as a list of folders separated by ';': whether it holds a
// folder, and the same list with the folder added once or taken out. Every
// other entry keeps its exact text and place, whatever the list's length.
#pragma once

#include <functional>
#include <string>

namespace wl::installer {

// The value of an environment variable by its name (any letter case), false
// when there is no such variable. Entries of a PATH of type REG_EXPAND_SZ,
// such as %LOCALAPPDATA%\Programs\Farcue, name a folder through them.
using Variables = std::function<bool(const std::wstring &name, std::wstring &value)>;

// TEXT with every %NAME% that `variables` knows replaced by its value, as
// Windows expands a PATH entry; unknown names and a lone % stay as written.
// TEXT with every %NAME% that `variables` knows replaced by its value, as
// Windows expands a PATH entry; an unknown %NAME% and a lone % stay as written.
std::wstring expanded(const std::wstring &text, const Variables &variables);

// Windows compares folders without regard to letter case, and "C:\A\" names
// the same folder as "C:\A"; quotes around an entry are not part of it. An
// entry is compared once its variables are expanded.
bool sameFolder(const std::wstring &entry, const std::wstring &folder,
                const Variables &variables = {});

bool pathHolds(const std::wstring &path, const std::wstring &folder,
               const Variables &variables = {});

// The list with the folder at its end, or the list unchanged if it holds the
// folder already (in any of the forms above).
std::wstring pathWith(const std::wstring &path, const std::wstring &folder,
                      const Variables &variables = {});

// The list without any entry naming the folder (each with its separator).
std::wstring pathWithout(const std::wstring &path, const std::wstring &folder,
                         const Variables &variables = {});

} // namespace wl::installer
