// The user's PATH as a list of folders separated by ';': whether it holds a
// folder, and the same list with the folder added once or taken out. Every
// other entry keeps its exact text and place, whatever the list's length.
#pragma once

#include <string>

namespace wl::installer {

// Windows compares folders without regard to letter case, and "C:\A\" names
// the same folder as "C:\A"; quotes around an entry are not part of it.
bool sameFolder(const std::wstring &entry, const std::wstring &folder);

bool pathHolds(const std::wstring &path, const std::wstring &folder);

// The list with the folder at its end, or the list unchanged if it holds the
// folder already.
std::wstring pathWith(const std::wstring &path, const std::wstring &folder);

// The list without any entry naming the folder (each with its separator).
std::wstring pathWithout(const std::wstring &path, const std::wstring &folder);

} // namespace wl::installer
