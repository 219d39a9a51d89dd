/*
 * Answers whether a stdio stream's descriptor is a terminal, through isatty.
 */
#include "farcuesend/terminal.h"

#include <unistd.h>

namespace wl::send {

bool isTerminal(std::FILE *stream) { return isatty(fileno(stream)) == 1; }

} // namespace wl::send
