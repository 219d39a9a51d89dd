// The wlhost command line: subcommands, their options and help (CLI11), and
// the one rule for the numbers a user types (numbers.h).
#pragma once

namespace wl::host {

// The whole program, apart from its start-up: the exit status.
int runProgram(int argc, char **argv);

} // namespace wl::host
