// The setup's own options, read from its command line as people and tools
// write them: /MODULEDIR=C:\My Host\Modules (a value runs to the next option),
// /MODULEDIR="C:\My Host\Modules", and the whole option in quotes,
// "/MODULEDIR=C:\My Host\Modules", as PowerShell's Start-Process and most
// deployment tools pass an argument with blanks.
#pragma once

#include <string>

namespace wl::installer {

// Finds NAME in the setup's parameters (the command line after the program):
// NAME ends in '=' for an option with a value ("/MODULEDIR=") and not for a
// switch ("/LOGON"). Names are matched in any letter case; given twice, the
// last one counts, as a script that adds an option to a set line expects. True with its value
// (empty for a switch) when it is there.
//
// An option begins at a '/' (or a '"' before one) at the start or after a
// blank, outside quotes, and runs to where the next one begins; blanks at its
// end are not part of it. Quotes around the whole option, or around its
// whole value, are taken off; any other quotes stay, so that relay options
// such as --map-file "C:\My maps\a.map" reach the relay as written.
bool setupOption(const std::wstring &parameters, const std::wstring &name, std::wstring &value);

} // namespace wl::installer
