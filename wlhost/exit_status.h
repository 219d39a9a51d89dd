// How every wlhost command ends: one status per stage that can fail, so that
// scripts can tell them apart, and one error line on standard error.
#pragma once

#include <string>

namespace wl::host {

enum ExitStatus : int {
    kExitOk = 0,
    kExitCasesFailed = 1, // validate: some case did not pass
    kExitUsage = 2,       // the command line
    kExitLoad = 3,        // the file is not a loadable library
    kExitSymbols = 4,     // the library lacks one of the two exports
    kExitInstance = 5,    // no instance, an unknown pin or a value the pin cannot take
    kExitOutput = 6,      // an output file cannot be written
};
// A program ended by signal N ends with this plus N, as a shell reports it.
inline constexpr int kExitSignalBase = 128;

// "wlhost: <what>: <why>", the one error line of every command.
std::string errorLine(const std::string &what, const std::string &why);
// That line on standard error.
void reportError(const std::string &what, const std::string &why);

} // namespace wl::host
