// Whether farcuesend's output goes to a person: one file per platform.
#pragma once

#include <cstdio>

namespace wl::send {

// Whether `stream` is a terminal (not a file or a pipe a script reads).
bool isTerminal(std::FILE *stream);

} // namespace wl::send
